// The fixed texts of the prompts, skills and agents a workspace server
// offers, kept in one place. Thread contract: constants only.
#pragma once

#include <string_view>

namespace nuvra::tools::texts {

// Agents: what precedes every role body.
inline constexpr std::string_view kAgentPreamble =
    "你现在扮演下面定义的 agent 角色。\n\n"
    "重要限制：该角色及其工具范围只是文本层面的建议。MCP 无法为单个 prompt 收窄工具集，"
    "本次对话中已注册的所有工具仍然可以调用；除非任务明显需要更多工具，请遵守角色建议的工具范围。"
    "这不是运行时沙箱。\n\n"
    "---\n\n";

inline constexpr std::string_view kTaskHeading = "\n\n## 本次任务\n\n";

// execute-devplan
inline constexpr std::string_view kDevplanDescription =
    "读取 DEVPLAN.md，识别当前未完成阶段，按其任务清单执行，并用对应的 §5 验收用例自验。";
inline constexpr std::string_view kDevplanPhaseDescription =
    "可选，指定要执行的阶段编号（如 \"3\"）。不填则自动识别 DEVPLAN.md 中第一个未勾选完成的阶段。";
inline constexpr std::string_view kDevplanResultDescription = "按 DEVPLAN.md 指定/当前阶段执行任务并自验";
inline constexpr std::string_view kDevplanIntro =
    "请通过 resource `devplan://current` 读取 DEVPLAN.md 的最新内容，然后：\n\n";
inline constexpr std::string_view kDevplanStep1Auto =
    "1. 先通读 DEVPLAN.md 的「3. 分阶段任务」一节，找到第一个仍存在未勾选（`- [ ]`）任务的阶段，作为本次执行目标。";
inline constexpr std::string_view kDevplanStep1PhaseBefore = "1. 聚焦执行「阶段 ";
inline constexpr std::string_view kDevplanStep1PhaseAfter =
    "」，即使该阶段任务清单已有部分勾选，也请复核每一项是否真正完成。";
inline constexpr std::string_view kDevplanSteps2To6 =
    "\n2. 阅读该阶段的任务清单，以及「2. 关键设计决策」一节中的相关理由；不要违背已经做出的决策。"
    "\n3. 按服务器说明中的流程逐项实现：先看大纲，小改动用 `edit(operation=lines)`，"
    "多文件改动用 `edit(operation=patch)`，新文件用 `write`，每次改动后运行 `get_diagnostics`。"
    "\n4. 完成后在「5. 远程验收用例」一节中找到该阶段对应的用例组（阶段 3 对应 S3），逐条验证并记录 通过/失败 + 证据。"
    "\n5. 全部通过后，把该阶段的 `- [ ]` 改为 `- [x]`；若某项未通过，说明原因，不要标记完成。"
    "\n6. 不要修改「2. 关键设计决策」的表格，也不要改动已完成阶段的勾选。";

// troubleshoot
inline constexpr std::string_view kTroubleshootDescription =
    "根据症状描述给出排障步骤（连接问题/中文乱码/符号或诊断为空/GET 405 等）。";
inline constexpr std::string_view kTroubleshootSymptomDescription =
    "可选，描述遇到的症状（如\"连接被拒绝\"\"中文乱码\"\"hover_info 返回空\"）。不填则列出完整排障表。";
inline constexpr std::string_view kTroubleshootResultDescription =
    "按症状排障，覆盖连接/乱码/符号诊断/HTTP 405 等已知情况";
inline constexpr std::string_view kTroubleshootFullIntro = "以下是完整排障表，请据此定位并解决问题：\n\n";
inline constexpr std::string_view kTroubleshootSymptomPrefix = "症状：";
inline constexpr std::string_view kTroubleshootSymptomIntro =
    "\n\n请对照以下排障表定位原因并给出解决步骤，如症状不在表中，按常规思路排查（查日志→缩小范围→复现→修复→复测）：\n\n";
inline constexpr std::string_view kTroubleshootTable =
    "已知症状排障表：\n\n"
    "- 连接被拒绝 / connection refused：先确认本服务的 MCP 服务器已开启（控制面板或 `status` 命令）；"
    "若已开启但外部仍无法访问，查看 frp 客户端日志，确认隧道在线且公网端口未被占用。\n"
    "- 中文输出乱码（Windows）：bash 工具的输出已由服务器转换为 UTF-8，通常无需手动切换代码页。\n"
    "- search_symbols / get_document_symbols / get_diagnostics 返回空结果：通常是语言服务器尚未启动、索引未完成，"
    "或该语言未在配置中注册；不要据此断定项目没有符号或问题，等待几秒后重试，再检查 `lsp.servers` 配置和语言服务器的安装。\n"
    "- GET /mcp 返回 405 Method Not Allowed：正常现象，该端点只接受 POST（JSON-RPC），不是故障。\n"
    "- edit(operation=lines) 报错 originalCode 不匹配：手头的文本已过期，用 `read(operation=file)` 重新读取该行范围后重试；"
    "不要凭记忆猜测文本。\n"
    "- edit(operation=patch) 报错 PATCH_CONTEXT_AMBIGUOUS：不要重试同一个 patch，也不要用 `fuzzy=true` 绕过歧义；"
    "重新读取目标文件及候选位置附近的行，补充唯一的未改动上下文后再生成 patch；遇到 PATCH_CONTEXT_NOT_FOUND 和 "
    "STALE_FILE 时，重新读取当前内容和版本并据此生成 patch；被安全编辑校验拒绝后，同样重新读取这些行并更新 "
    "`originalCode`，不要原样重试。\n"
    "- 终端命令长时间无响应：默认超时为 60 秒；构建、安装和长时间运行的命令必须显式传入更大的 `timeout`"
    "（如 120000 毫秒）。";

// verify
inline constexpr std::string_view kVerifyDescription =
    "只读模式逐条执行 DEVPLAN.md §5 中指定用例组（S1~S5）的验收用例，输出 通过/失败 + 证据。";
inline constexpr std::string_view kVerifyCaseGroupDescription = "要验证的用例组编号（S1、S2、S3、S4、S5）";
inline constexpr std::string_view kVerifyResultPrefix = "只读验证用例组 ";
inline constexpr std::string_view kVerifyIntroBefore =
    "请通过 resource `devplan://current` 读取 DEVPLAN.md，找到「5. 远程验收用例」一节中的用例组 ";
inline constexpr std::string_view kVerifyIntroAfter = "，逐条执行验证。\n\n";
inline constexpr std::string_view kVerifyConstraints =
    "严格约束（只读模式）：\n"
    "- 只能调用只读工具（`read`、`find_files`、`search_files`、`get_document_symbols`、`search_symbols`、"
    "`get_symbol_definition`、`get_diagnostics`，必要时可运行只读命令，如用 `node -e` 运行临时验证脚本）；\n"
    "- 不得调用任何写入工具（`write`、`edit`、`move_file` 等），也不得运行会修改工作区文件的 bash 命令；\n"
    "- 需要写操作才能验证的用例，标注为“该用例需要写操作，本次只读验证跳过”，不要绕过该约束。\n\n";
inline constexpr std::string_view kVerifyFormatBefore = "对 ";
inline constexpr std::string_view kVerifyFormatAfter = " 中的每一条用例，按以下格式输出：\n\n";
inline constexpr std::string_view kVerifyCaseBefore = "- 用例编号：<如 ";
inline constexpr std::string_view kVerifyCaseAfter =
    ".1>\n- 结果：通过 / 失败\n- 证据：实际调用的工具/命令及其关键输出片段（简洁摘录，不要整段粘贴）\n\n";
inline constexpr std::string_view kVerifyClosing =
    "全部用例跑完后给出该用例组的总体结论（是否可判定该阶段验收通过）。";

}  // namespace nuvra::tools::texts
