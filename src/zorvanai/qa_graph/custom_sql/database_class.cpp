#include "database_class.hpp"

#include <set>
#include <vector>

#include "catalogue.hpp"
#include "handle_config.hpp"
#include "handle_setup.hpp"
#include "handle_view.hpp"
#include "privileges.hpp"
#include "query_runner.hpp"
#include "read_only_session.hpp"
#include "refusal.hpp"
#include "zorvan/python_names.hpp"
#include "zorvan/pyutil.hpp"
#include "zorvan/signed.hpp"

namespace zorvanai::custom_sql {

namespace {

py::list to_list(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& name : names) out.append(py::str(name));
    return out;
}

bool truthy(const py::object& value) {
    return !value.is_none() && py::bool_(value);
}

py::object run(py::object self, py::object command, py::object fetch, py::object include_columns, py::object parameters,
               py::object execution_options) {
    const HandleConfig config = load_config(self);
    const FetchMode mode = parse_fetch(fetch);
    const RenderOptions options = render_options(config, mode, truthy(include_columns));
    const FetchedRows fetched = fetch_rows(config, command, parameters, execution_options, options);
    if (mode == FetchMode::Cursor) return rows_as_result(fetched);
    return py::str(render_rows(fetched, options));
}

py::object table_info(py::object self, py::object table_names, py::object column_comments) {
    const HandleConfig config = load_config(self);
    ReadOnlySession session(config);
    std::vector<std::string> names;
    if (table_names.is_none()) {
        names = usable_tables(config, list_tables(session, config));
    } else {
        // Only the asked-for names are looked up, not the whole schema.
        std::vector<std::string> asked;
        py::set missing;
        for (py::handle name : table_names) {
            if (py::isinstance<py::str>(name)) {
                asked.push_back(py::str(name));
            } else {
                missing.add(name);
            }
        }
        const std::vector<std::string> usable = usable_tables(config, find_tables(session, config, asked));
        const std::set<std::string> present(usable.begin(), usable.end());
        for (const std::string& name : asked) {
            if (present.count(name) == 0) {
                missing.add(py::str(name));
            } else {
                names.push_back(name);
            }
        }
        if (!missing.empty()) {
            throw py::value_error("table_names " + std::string(py::repr(missing)) + " not found in database");
        }
    }
    return py::str(describe_tables(session, config, names, truthy(column_comments)));
}

std::vector<std::string> current_usable_tables(py::object self) {
    return view_of(self).usable_tables;
}

}  // namespace

py::object make_database_class(const std::string& module_name) {
    using zorvan::ClassBuilder;
    ClassBuilder builder("CustomSQLDatabase", module_name,
                         zorvan::imported(zorvan::dep::langchain_community_utilities_SQLDatabase));
    builder.doc(
        R"(Handle on the one database that an assistant answers questions about.

A LangChain ``SQLDatabase`` (its SQL tools accept it) whose queries:
- are checked by allowlist before they are sent (sqlglot, in the server's dialect):
  exactly one query (SELECT, WITH, VALUES, set operations) over the handle's usable
  tables, calling only built-in functions that compute values; anything else raises
  ReadOnlyQueryError, whose text tells the model what to change;
- run in a read-only transaction that is rolled back, on a session whose lexing
  settings are pinned and which is reset when it goes back to the pool;
- are time-limited: each statement ends after ``statement_timeout`` seconds (default
  60), a server that stops answering is given up 10 s later, Ctrl-C stops the
  statement on the server;
- are bounded: at most ``max_rows`` rows (default 200) and ``max_result_bytes`` of text
  (default 65536) are shown, long values are cut on the server, and a closing line
  says what was left out.
Making the handle makes one connection, which also reads the login's rights: a login
that may do more than read is named in a warning, or refused in strict mode.)");

    builder.method(
        "__init__",
        "(self, engine, schema=None, metadata=None, ignore_tables=None, include_tables=None, "
        "sample_rows_in_table_info=3, indexes_in_table_info=False, custom_table_info=None, view_support=False, "
        "max_string_length=300, lazy_table_reflection=True, statement_timeout=60, max_rows=200, "
        "max_result_bytes=None, strict=None)",
        R"(Keep the engine and settings and make one connection to learn the server.

Tables are never reflected here (lazy_table_reflection is accepted for compatibility).

Args:
    engine: a SQLAlchemy engine.
    schema: the schema (MySQL: database) queries run in (None: the connection's default).
    metadata: a SQLAlchemy MetaData; tables defined in it are described as defined.
    ignore_tables: tables that are never usable.
    include_tables: the only usable tables (not together with ignore_tables).
    sample_rows_in_table_info: sample rows shown with each table definition.
    indexes_in_table_info: also show each table's indexes.
    custom_table_info: usable table name to the text shown instead of its definition.
    view_support: count views as tables.
    max_string_length: longest value text shown before it is cut.
    lazy_table_reflection: accepted for compatibility; reflection is always lazy.
    statement_timeout: seconds per statement (0 or None: no limit).
    max_rows: rows that run shows at most.
    max_result_bytes: bytes of result text at most (None: ZORVAN_DB_RESULT_BYTES, else 65536).
    strict: refuse a login that may do more than read (None: ZORVAN_DB_STRICT=1).

Raises:
    sqlalchemy.exc.SQLAlchemyError: the server cannot be reached.
    PrivilegedLoginError: strict, and the login may do more than read.
    ValueError: a setting is out of range, ignore_tables and include_tables are both given,
        or a listed table is not found.)",
        [](py::object self, py::object engine, py::object schema, py::object metadata, py::object ignore_tables,
           py::object include_tables, py::object sample_rows, py::object indexes, py::object custom_table_info,
           py::object view_support, py::object max_string_length, py::object /*lazy_table_reflection*/,
           py::object statement_timeout, py::object max_rows, py::object max_result_bytes, py::object strict) {
            initialise(self, engine, schema, metadata, ignore_tables, include_tables, sample_rows, indexes,
                       custom_table_info, view_support, max_string_length, statement_timeout, max_rows,
                       max_result_bytes, strict);
        },
        py::arg("self"), py::arg("engine"), py::arg("schema") = py::none(), py::arg("metadata") = py::none(),
        py::arg("ignore_tables") = py::none(), py::arg("include_tables") = py::none(),
        py::arg("sample_rows_in_table_info") = 3, py::arg("indexes_in_table_info") = false,
        py::arg("custom_table_info") = py::none(), py::arg("view_support") = false, py::arg("max_string_length") = 300,
        py::arg("lazy_table_reflection") = true, py::arg("statement_timeout") = kDefaultStatementTimeout,
        py::arg("max_rows") = kDefaultMaxRows, py::arg("max_result_bytes") = py::none(),
        py::arg("strict") = py::none());

    builder.classmethod("from_uri", "(cls, database_uri, engine_args=None, connect_timeout=10, **kwargs)",
                        R"(Make a handle from a SQLAlchemy URL.

The engine pools its connections and checks each before use (pool_pre_ping).
MySQL/MariaDB reads give up after statement_timeout + 10 s and refuse several
statements per call; PostgreSQL connections send TCP keepalives; a SQLite file
is opened read-only.

Args:
    database_uri: the URL, such as "postgresql+psycopg2://user:pw@host:5432/db".
    engine_args: further arguments for sqlalchemy.create_engine.
    connect_timeout: seconds the driver may take to connect.
    **kwargs: passed on to the constructor.

Returns:
    The new CustomSQLDatabase.

Raises:
    sqlalchemy.exc.SQLAlchemyError: an unknown scheme, or the server cannot be reached.)",
                        &from_uri, py::arg("cls"), py::arg("database_uri"), py::arg("engine_args") = py::none(),
                        py::arg("connect_timeout") = kDefaultConnectTimeout);

    builder.property("dialect", "SQLAlchemy's short name of the database dialect (\"postgresql\", \"mysql\", ...).",
                     [](py::object self) { return py::str(load_config(self).dialect_name); });
    builder.property("statement_timeout", "Seconds each statement may run, or None for no limit.",
                     [](py::object self) { return py::object(self.attr(attr::statement_timeout)); });
    builder.property("max_rows", "Rows that run shows at most.",
                     [](py::object self) { return py::object(self.attr(attr::max_rows)); });
    builder.property("max_result_bytes", "Bytes of result text that run shows at most.",
                     [](py::object self) { return py::object(self.attr(attr::max_result_bytes)); });
    builder.property("privilege_risks",
                     "What the login may do beyond reading, as found when the handle was made (a tuple of texts).",
                     [](py::object self) { return py::object(self.attr(attr::privilege_risks)); });

    builder.method(
        "get_usable_table_names", "(self)",
        R"(List the usable tables (one catalogue query).

Returns:
    The table names, sorted.)",
        [](py::object self) { return to_list(current_usable_tables(self)); }, py::arg("self"));
    builder.method(
        "get_table_names", "(self)",
        R"(List the usable tables (same as get_usable_table_names).

Returns:
    The table names, sorted.)",
        [](py::object self) { return self.attr("get_usable_table_names")(); }, py::arg("self"));

    builder.property("table_info", "Definitions of every usable table.",
                     [](py::object self) { return self.attr("get_table_info")(); });
    builder.method("get_table_info", "(self, table_names=None, get_col_comments=False)",
                   R"(Describe tables: CREATE TABLE text and sample rows.

Args:
    table_names: the tables to describe; None for every usable table.
    get_col_comments: also show column comments.

Returns:
    The definitions, one block per table.

Raises:
    ValueError: a name is not a usable table ("table_names {...} not found in database").)",
                   &table_info, py::arg("self"), py::arg("table_names") = py::none(),
                   py::arg("get_col_comments") = false);
    builder.method(
        "get_table_info_no_throw", "(self, table_names=None)",
        R"(Describe tables like get_table_info, but report an unknown name as text.

Args:
    table_names: the tables to describe; None for every usable table.

Returns:
    The definitions, or "Error: ...".)",
        [](py::object self, py::object table_names) -> py::object {
            try {
                return self.attr("get_table_info")(table_names);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_ValueError)) throw;
                return py::str("Error: " + std::string(py::str(error.value())));
            }
        },
        py::arg("self"), py::arg("table_names") = py::none());

    builder.method(
        "run", "(self, command, fetch='all', include_columns=False, *, parameters=None, execution_options=None)",
        R"(Check one query, run it read-only and return its rows as text.

At most max_rows rows and max_result_bytes of text are shown; a cut result ends
with a line saying what was left out.

Args:
    command: the query text (or a SQLAlchemy executable).
    fetch: "all", "one" for the first row, or "cursor" for a SQLAlchemy Result
        over the rows (at most max_rows, values cut at max_result_bytes).
    include_columns: rows as dicts with column names instead of tuples.
    parameters: bound parameters of the query.
    execution_options: SQLAlchemy execution options (schema_translate_map included;
        options that would leave the read-only transaction are refused).

Returns:
    str() of the list of rows, or "" when there are none.

Raises:
    ReadOnlyQueryError: the query was refused before it reached the database.
    sqlalchemy.exc.SQLAlchemyError: a database error, the time limit, or a server that
        stopped answering.
    ValueError: fetch is not "all", "one" or "cursor".)",
        &run, py::arg("self"), py::arg("command"), py::arg("fetch") = "all", py::arg("include_columns") = false,
        py::kw_only(), py::arg("parameters") = py::none(), py::arg("execution_options") = py::none());
    builder.method(
        "run_no_throw",
        "(self, command, fetch='all', include_columns=False, *, parameters=None, execution_options=None)",
        R"(Run one read-only query like run, but report database errors as text.

Args:
    command: the query text (or a SQLAlchemy executable).
    fetch: as for run.
    include_columns: rows as dicts with column names.
    parameters: bound parameters of the query.
    execution_options: SQLAlchemy execution options.

Returns:
    The rows' text as from run, or "Error: ..." for a SQLAlchemyError (a refusal
    included).)",
        [](py::object self, py::object command, py::object fetch, py::object include_columns, py::object parameters,
           py::object execution_options) -> py::object {
            try {
                return self.attr("run")(command, fetch, include_columns, py::arg("parameters") = parameters,
                                        py::arg("execution_options") = execution_options);
            } catch (py::error_already_set& error) {
                if (!error.matches(zorvan::imported(zorvan::dep::sqlalchemy_exc_SQLAlchemyError))) throw;
                return py::str("Error: " + std::string(py::str(error.value())));
            }
        },
        py::arg("self"), py::arg("command"), py::arg("fetch") = "all", py::arg("include_columns") = false,
        py::kw_only(), py::arg("parameters") = py::none(), py::arg("execution_options") = py::none());
    builder.method(
        "_execute", "(self, command, fetch='all', *, parameters=None, execution_options=None)",
        "Rows of one query as dicts (at most max_rows), checked like run; fetch=\"cursor\" gives a Result.",
        [](py::object self, py::object command, py::object fetch, py::object parameters,
           py::object execution_options) -> py::object {
            const HandleConfig config = load_config(self);
            const FetchMode mode = parse_fetch(fetch);
            const FetchedRows fetched =
                fetch_rows(config, command, parameters, execution_options, render_options(config, mode, false));
            if (mode == FetchMode::Cursor) return rows_as_result(fetched);
            return rows_as_dicts(fetched);
        },
        py::arg("self"), py::arg("command"), py::arg("fetch") = "all", py::kw_only(),
        py::arg("parameters") = py::none(), py::arg("execution_options") = py::none());
    builder.method(
        "get_context", "(self)",
        R"(Collect the table definitions and names, for a prompt.

Returns:
    {"table_info": the definitions, "table_names": the names joined by ", "}.)",
        [](py::object self) {
            py::list names = self.attr("get_usable_table_names")();
            py::dict context;
            context["table_info"] = self.attr("get_table_info_no_throw")();
            context["table_names"] = py::str(", ").attr("join")(names);
            return context;
        },
        py::arg("self"));

    builder.method(
        "with_limits", "(self, max_rows, max_result_bytes=None)",
        R"(A new handle like this one with other limits on a result's size.

Same engine, schema, table lists, table-info settings and statement time
limit, so its queries reach exactly what this handle's queries reach.

Args:
    max_rows: rows a result shows at most.
    max_result_bytes: the budget of a result's text; None for the default.

Returns:
    A CustomSQLDatabase (made with one connection, as any handle).)",
        [](py::object self, py::object max_rows, py::object max_result_bytes) {
            const HandleConfig config = load_config(self);
            auto listed = [](const py::object& names) -> py::object {
                return py::len(names) > 0 ? py::object(py::list(names)) : py::none();
            };
            return py::type::of(self)(config.engine, py::arg("schema") = config.schema,
                                      py::arg("ignore_tables") = listed(config.ignore_tables),
                                      py::arg("include_tables") = listed(config.include_tables),
                                      py::arg("sample_rows_in_table_info") = config.sample_rows,
                                      py::arg("indexes_in_table_info") = config.indexes_in_table_info,
                                      py::arg("custom_table_info") = config.custom_table_info,
                                      py::arg("view_support") = config.view_support,
                                      py::arg("max_string_length") = config.max_string_length,
                                      py::arg("statement_timeout") = self.attr("statement_timeout"),
                                      py::arg("max_rows") = max_rows, py::arg("max_result_bytes") = max_result_bytes);
        },
        py::arg("self"), py::arg("max_rows"), py::arg("max_result_bytes") = py::none());

    // Attributes that the stock class fills when it is made, computed only
    // when some inherited code asks for them.
    builder.property("_all_tables", "Every table of the schema (one catalogue query).", [](py::object self) {
        py::set names;
        const HandleConfig config = load_config(self);
        ReadOnlySession session(config);
        for (const std::string& name : list_tables(session, config)) names.add(py::str(name));
        return names;
    });
    builder.property("_usable_tables", "The usable tables (one catalogue query).",
                     [](py::object self) { return py::set(self.attr("get_usable_table_names")()); });
    builder.property("view",
                     R"(A read-only view of the handle for the rest of the package.

Its server, dialect, query schema, statement time limit, usable tables (one
catalogue query) and engine.)",
                     [](py::object self) { return py::cast(view_of(self)); });
    builder.property("_inspector", "A SQLAlchemy inspector on the engine.", [](py::object self) {
        return zorvan::imported(zorvan::dep::sqlalchemy_inspect)(self.attr(attr::engine));
    });
    builder.method(
        "__repr__", "(self)",
        R"(Show the class and the engine's URL (password hidden).

Returns:
    ``CustomSQLDatabase(postgresql+psycopg2://user:***@host/db)``.)",
        [](py::object self) {
            return "CustomSQLDatabase(" + std::string(py::repr(self.attr(attr::engine).attr("url"))) + ")";
        },
        py::arg("self"));
    return builder.build();
}

}  // namespace zorvanai::custom_sql
