// Lines printed by the pinned OpenCode 1.19.5 in its run mode ("run --format json") in turns
// against the fake model service (the sandbox's project folder written as /work/project), with
// what the run-mode parser makes of them. They seed the parser's fuzz target too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::provider::opencode::run::fixtures {

// The tests use this as the turn's root, which is why "/work/project/hello.txt" appears as
// "hello.txt" in the expected items.
inline constexpr std::string_view kRoot = "/work/project";
// The id expected from kStepStart. The JSON lines spell it out again, so a new value has to be put
// into them as well.
inline constexpr std::string_view kSession = "ses_d89d24e8effeYPG5i3iVZSKOBA";

// The parser goes by the outer "type", "step_start", and the outer "sessionID". The part's own
// type is written "step-start" and is not looked at.
inline constexpr std::string_view kStepStart =
    R"json({"type":"step_start","timestamp":1797279046783,"sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","part":{"id":"prt_2762ddc2e00164A5hopu9cZXcU","messageID":"msg_2762dc6b40013hTogmdxzE8wnv","sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","snapshot":"4b825dc642cb6eb9a060e54bf8d69288fbee4904","type":"step-start"}})json";
// Only the part's "text" reaches the item; the ids and times of the line are dropped.
inline constexpr std::string_view kText =
    R"json({"type":"text","timestamp":1797279046784,"sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","part":{"id":"prt_2762ddc47001Ve3RoahtEXbuLA","messageID":"msg_2762dc6b40013hTogmdxzE8wnv","sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","type":"text","text":"I will write the file.","time":{"start":1797279046727,"end":1797279046772}}})json";
// Recorded in another session than kText. That does not matter to the parser, which reads the
// session id from "step_start" lines only.
inline constexpr std::string_view kReasoning =
    R"json({"type":"reasoning","timestamp":1797279276231,"sessionID":"ses_d89cecc98ffee3GKesGMq2QQUC","part":{"id":"prt_276315c71001oNIT2Mw0PN3F7Q","messageID":"msg_276314b68001501JDy0tJZXBfr","sessionID":"ses_d89cecc98ffee3GKesGMq2QQUC","type":"reasoning","text":"Thinking it over.","time":{"start":1797279276145,"end":1797279276163}}})json";
// Its "messageID" differs from that of kText, yet both texts go to the same message, because the
// parser uses the message id its caller passes.
inline constexpr std::string_view kClosingText =
    R"json({"type":"text","timestamp":1797279048192,"sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","part":{"id":"prt_2762de1f7001YQsT9NylH8q9j2","messageID":"msg_2762de0c00016CbMhi8ct0AVvi","sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","type":"text","text":"The file is written.","time":{"start":1797279048183,"end":1797279048186}}})json";
// The "callID" is taken before the part's "id", and the start time comes from state.time.start,
// not from the outer "timestamp". In the raw literal the \n stays a JSON escape, so the line
// remains one line.
inline constexpr std::string_view kWrite =
    R"json({"type":"tool_use","timestamp":1797279046827,"sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","part":{"type":"tool","tool":"write","callID":"call_write_1","state":{"status":"completed","input":{"filePath":"/work/project/hello.txt","content":"hello from the test\n"},"output":"Wrote file successfully.","metadata":{"diagnostics":{},"filepath":"/work/project/hello.txt","exists":false,"truncated":false},"title":"hello.txt","time":{"start":1797279046764,"end":1797279046809}},"id":"prt_2762ddc56001xY281hO24dvZcq","sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","messageID":"msg_2762dc6b40013hTogmdxzE8wnv"}})json";
// The order is part of what is tested: started, finished, touched file. The started item says
// "running" with no end time although the line has one, since only the start is copied into it.
// The "m" is the message id given by the test.
inline const std::vector<std::string> kWriteItems{
    R"({"type":"toolStarted","messageId":"m","tool":{"id":"call_write_1","name":"Write","summary":"hello.txt","status":"running","subagent":null,"parent":null,"startedAt":1797279046764,"endedAt":null}})",
    R"({"type":"toolFinished","messageId":"m","toolId":"call_write_1","isError":false,"output":"Wrote file successfully."})",
    R"({"type":"fileTouched","messageId":"m","path":"hello.txt"})"};
// A supervised turn: the configuration says "ask", which the run mode refuses.
inline constexpr std::string_view kBashRefused =
    R"json({"type":"tool_use","timestamp":1797279081530,"sessionID":"ses_d89d1c1b6ffeKX3ei0XHBB5niq","part":{"type":"tool","tool":"bash","callID":"call_bash_1","state":{"status":"error","input":{"command":"ls","description":"List files"},"error":"The user rejected permission to use this specific tool call.","time":{"start":1797279080373,"end":1797279081512}},"id":"prt_2762e5fa3001MZ6SNilhMqc3QS","sessionID":"ses_d89d1c1b6ffeKX3ei0XHBB5niq","messageID":"msg_2762e4ec20015yovGIfiSHuz6q"}})json";
// There is no touched file here, as the call failed, and the output comes from "error". The
// summary is the "command" of the input, not its "description".
inline const std::vector<std::string> kBashRefusedItems{
    R"({"type":"toolStarted","messageId":"m","tool":{"id":"call_bash_1","name":"Bash","summary":"ls","status":"running","subagent":null,"parent":null,"startedAt":1797279080373,"endedAt":null}})",
    R"({"type":"toolFinished","messageId":"m","toolId":"call_bash_1","isError":true,"output":"The user rejected permission to use this specific tool call."})"};
// The counts that are read are 12 for input, 7 for output, and 0 for reasoning, cache read and
// cache write. The "total" of 19 is not used.
inline constexpr std::string_view kStepFinish =
    R"json({"type":"step_finish","timestamp":1797279047343,"sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","part":{"id":"prt_2762dde7c001IszrfydzApfxPf","reason":"tool-calls","snapshot":"6f4323479c27f4aef0fa48ce2e6b18b747c2989a","messageID":"msg_2762dc6b40013hTogmdxzE8wnv","sessionID":"ses_d89d24e8effeYPG5i3iVZSKOBA","type":"step-finish","tokens":{"total":19,"input":12,"output":7,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0}})json";
// After the part's id come input 12, the two cache counts, output 7 (7 + 0 for reasoning) and
// context 12 (12 + 0 + 0).
inline const std::string kStepFinishUsage = "usage prt_2762dde7c001IszrfydzApfxPf 12 0 0 7 12";

}  // namespace quorbelin::provider::opencode::run::fixtures
