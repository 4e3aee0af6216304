#include <pybind11/pybind11.h>

#include "sql_graph.hpp"
#include "state.hpp"
#include "zorvan/python_names.hpp"
#include "zorvan/pyutil.hpp"

namespace py = pybind11;

PYBIND11_MODULE(qa_graph, m) {
    m.doc() =
        R"(The question-answering graph: its state record and SQLGraph.

    from zorvanai.qa_graph.custom_sql import CustomSQLDatabase
    from zorvanai.qa_graph.qa_graph import SQLGraph
    from zorvanai.settings import AzureOpenAIChat35, AzureOpenAIChat4
    db = CustomSQLDatabase.from_uri("postgresql+psycopg2://analyst:secret@localhost:5432/shop")
    light = AzureOpenAIChat35("gpt35", "https://example.openai.azure.com", "key", "2024-10-21")
    strong = AzureOpenAIChat4("gpt4", "https://example.openai.azure.com", "key", "2024-10-21")
    graph = SQLGraph(custom_sql_db=db, config_35=light, config_4=strong)
    state = graph.invoke({"user_question": "How many orders?", "save_path": "media"})
    print(state["final_response"]))";
    const std::string name = py::str(m.attr("__name__"));
    zorvan::import_langchain_community();

    py::module_ typing = zorvan::imported_module(zorvan::dep::typing_module);
    m.attr("operator") = zorvan::imported_module(zorvan::dep::operator_module);
    for (const char* typing_name : {"Annotated", "Dict", "List", "Optional", "TypedDict"}) {
        m.attr(typing_name) = typing.attr(typing_name);
    }
    m.attr("StateGraph") = zorvan::imported(zorvan::dep::langgraph_graph_StateGraph);
    m.attr("END") = zorvan::imported(zorvan::dep::langgraph_graph_END);
    m.attr("RunnableConfig") = zorvan::imported(zorvan::dep::langchain_core_runnables_RunnableConfig);
    m.attr("AzureChatOpenAI") = zorvan::imported(zorvan::dep::langchain_openai_AzureChatOpenAI);

    // The graph's nodes; loaded with the graph module.
    zorvan::imported_module(zorvan::dep::zorvanai_qa_graph_qa_nodes_module);
    m.attr("RelevantTablePicker") = zorvan::imported(zorvan::dep::zorvanai_function_calling_base_RelevantTablePicker);

    m.attr("SQLState") = zorvanai::qa_graph::make_sql_state(name);
    m.attr("SQLGraph") = zorvanai::qa_graph::make_sql_graph_class(name);
}
