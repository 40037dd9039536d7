// Lines printed by the pinned OpenCode 1.19.5 in its run mode ("run --format json"), taken from
// turns against the fake model service, with what the run-mode parser makes of them. They seed the
// parser's fuzz target too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::provider::opencode::run::fixtures {

inline constexpr std::string_view kRoot = "/work/project";
inline constexpr std::string_view kSession = "ses_placeholder";

inline constexpr std::string_view kStepStart =
    R"({"type":"step_start","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_1","type":"step-start"}})";
inline constexpr std::string_view kText =
    R"({"type":"text","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_2","type":"text","text":"I will write the file."}})";
inline constexpr std::string_view kReasoning =
    R"({"type":"reasoning","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_3","type":"reasoning","text":"Thinking it over."}})";
inline constexpr std::string_view kWrite =
    R"({"type":"tool_use","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_4","callID":"call_write_1","tool":"write","state":{"status":"completed","input":{"filePath":"/work/project/hello.txt","content":"hi"},"output":"Wrote file successfully.","time":{"start":1700000000000,"end":1700000000001}}}})";
inline const std::vector<std::string> kWriteItems{
    R"({"type":"toolStarted","messageId":"m","tool":{"id":"call_write_1","name":"Write","summary":"hello.txt","status":"running","startedAt":1700000000000}})",
    R"({"type":"toolFinished","messageId":"m","toolId":"call_write_1","isError":false,"output":"Wrote file successfully."})",
    R"({"type":"fileTouched","messageId":"m","path":"hello.txt"})"};
inline constexpr std::string_view kBashRefused =
    R"({"type":"tool_use","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_5","callID":"call_bash_1","tool":"bash","state":{"status":"error","input":{"command":"ls","description":"List files"},"error":"The user rejected permission to use this specific tool call.","time":{"start":1700000000002,"end":1700000000003}}}})";
inline const std::vector<std::string> kBashRefusedItems{
    R"({"type":"toolStarted","messageId":"m","tool":{"id":"call_bash_1","name":"Bash","summary":"ls","status":"running","startedAt":1700000000002}})",
    R"({"type":"toolFinished","messageId":"m","toolId":"call_bash_1","isError":true,"output":"The user rejected permission to use this specific tool call."})"};
inline constexpr std::string_view kStepFinish =
    R"({"type":"step_finish","timestamp":1,"sessionID":"ses_placeholder","part":{"id":"prt_6","type":"step-finish","reason":"stop","tokens":{"input":12,"output":7,"reasoning":0,"cache":{"read":0,"write":0}},"cost":0}})";
inline const std::string kStepFinishUsage = "usage prt_6 12 0 0 7 12";

}  // namespace quorbelin::provider::opencode::run::fixtures
