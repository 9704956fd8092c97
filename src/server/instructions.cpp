/*
 * Builds the text that Instructions() returns: a fixed table of lines, mostly in Chinese, giving
 * clients rules for calling the workspace tools. The table is joined once into one string on first
 * use and kept for the life of the process.
 */
#include <string>
#include <string_view>

#include "server/server.h"

namespace nuvra::server {

namespace {

// Head line, rules 0 to 14, closing line; joined by line feeds.
constexpr std::string_view kInstructionLines[] = {
    "工作区（Linux），MCP 规程：",
    "0. 所有工具调用的参数必须写成 JSON 对象，例如 {\"path\": \"/home/user/project/src/main.ts\"}；"
    "禁止使用 XML 或尖括号标签传参。",
    "1. 基础工具为 read、edit、write、bash。开始时先用 read 的 operation \"list\"、path \".\" 查看工作区结构；禁止递归列出根目录。",
    "2. 读取文件前，先用 lsp 的 operation \"document_symbols\" 或 get_document_symbols 查看文件大纲；查符号、引用和类型时"
    "优先用 lsp（\"references\"、\"implementation\"、\"hover\"）。结果为空可能表示语言服务尚未就绪（见 provider_state），"
    "并不代表符号不存在。",
    "3. 查找符号用 search_symbols，支持部分匹配。",
    "4. read 默认 operation 为 \"file\"；读取多个文件用 operation \"files\" 并传 files 列表，会返回 \"sha256:\" 版本哈希。"
    "查看图片用 read_image，除非 include_data_uri 为 true，否则只返回尺寸和格式。",
    "5. 用 edit 的 operation \"patch\" 修改：一个补丁可新增、更新、删除和移动多个文件（标记 \"*** Begin Patch\"、"
    "\"Add File\"、\"Update File\"、\"Move to\"、\"Delete File\" 和 \"@@\" 块），可带 read 的 operation \"files\" 返回的 "
    "expected_versions；上下文必须恰好匹配一次。遇到 \"PATCH_CONTEXT_AMBIGUOUS\" 时重读目标区域并补充唯一的未改动上下文，"
    "禁止原样重试，也不要用 fuzzy true 绕过歧义。遇到 \"PATCH_CONTEXT_NOT_FOUND\" 或 \"STALE_FILE\" 时重读当前文件及其版本后"
    "重建补丁。",
    "6. 小改动（不超过 10 行）用 edit 的 operation \"lines\"，附上刚读到的精确 originalCode。originalCode 不匹配或安全编辑校验"
    "拒绝时，重读这些行并重建请求，禁止原样重试；仅在确认近似匹配安全时用 fuzzyMatch true。新文件和整文件写入用 write"
    "（overwrite true 覆盖已有文件）；移动用 move_file。",
    "7. 修改完成后务必运行 get_diagnostics，确认没有新增错误。",
    "8. 长时间任务用 bash 的 operation \"start\" 启动（配合 background true 或 timeout_ms）；用 operation \"output\" 轮询输出"
    "（按字节偏移分页），用 operation \"input\" 发送输入，用 operation \"cancel\" 结束，用 operation \"wait\" 等待完成。"
    "输出会自动转换为 UTF-8。",
    "9. 一次性命令用 bash（默认 operation \"exec\"），默认超时 60 秒；构建和安装请传较大的 timeout（例如 120000）。",
    "10. 工作区只有一个根目录：请使用相对路径。",
    "11. 命令返回 \"command not found\" 或 \"未找到命令\" 表示该命令行工具未安装：改用 \"npx --yes <pkg>\" 重新运行，"
    "或先用 \"npm i -D <pkg>\" 安装，不要把任务视为受阻。输出编码已由服务端处理，无需修改 locale。",
    "12. 新增或重命名变量前，先在同一作用域查找含义相近的名称（如 \"pending*/can*/has*/is*/should*\" 前缀）；禁止覆盖仍有引用的"
    "变量；修改变量时列出新增、删除、替换的变量及其全部引用。",
    "13. 对 /mcp 的 GET 请求返回 405 属正常现象。",
    "14. 项目记忆：任务开始时以任务目标为 query 调用 memory_context，一次取回近期和相关记忆；记忆关闭（enabled 为 false）时"
    "不读不记。任务结束时仅对可复用结论、关键决策或排障经验调用 memory_record_summary，在 outcome、decisions、changes、"
    "verification、openQuestions 中写简洁摘要；普通小事不记。禁止存储琐碎步骤、密钥、凭据或个人数据。相同记录只存一次，"
    "字段有长度限制。服务端不知道任务何时结束，由模型自行提交摘要，后台不会自动采集。记忆工具只作用于当前工作区；"
    "用户用 memory_set_enabled 开关记忆，用 memory_clear 清空本工作区记忆（需 confirm 为 true）。记忆关闭期间既不记录也不检索。",
    "可使用提示词 \"execute-devplan\"、\"troubleshoot\"、\"verify\" 和资源 \"devplan://current\"。"
    "Before editing files, call get_project_instructions for the target path and follow the applicable AGENTS.md "
    "guidance; agents://instructions provides the workspace-root guidance.",
};

std::string Join() {
  std::string out;
  // Adjacent string literals in the table are joined by the compiler, so an entry written over
  // several source lines is still one line of text.
  for (std::string_view line : kInstructionLines) {
    // A line feed goes between lines, not after the last. This relies on the first entry being
    // non-empty, since an empty first entry would leave out empty and drop the feed before the
    // second.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

const std::string& Instructions() {
  // A function-local static is initialized once even when threads call at the same time. Every
  // caller gets a reference to the same string.
  static const std::string text = Join();
  return text;
}

}  // namespace nuvra::server
