/*
 * Collects console and status output in one shared list in arrival order, tagging each entry with
 * its kind, and hands each new entry to an optional sink. Writers go through Add, readers get
 * copies, and one mutex guards both the list and the sink.
 */
#include "host/console.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<hostimpl::LogLine> g_lines;
std::function<void(const hostimpl::LogLine&)> g_sink;

void Add(hostimpl::LogKind kind, std::string text) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back({kind, std::move(text)});
  // Runs with the mutex held, so the sink must not log or read the log itself, or it would
  // deadlock.
  if (g_sink) g_sink(g_lines.back());
}
}  // namespace

void GePrint(const String& line) { Add(hostimpl::LogKind::Console, line.Std()); }
void StatusSetText(const String& text) { Add(hostimpl::LogKind::Status, text.Std()); }
void StatusClear() { Add(hostimpl::LogKind::Status, std::string()); }
void StatusSetBar(LONG percent) {
  // A percent of 42 becomes "[42%]".
  std::string text = std::to_string(percent);
  text.insert(text.begin(), '[');
  text += "%]";
  Add(hostimpl::LogKind::Status, std::move(text));
}

namespace hostimpl {

static std::vector<std::string> LinesOf(LogKind kind) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& l : g_lines)
    if (l.kind == kind) out.push_back(l.text);
  return out;
}

std::vector<std::string> ConsoleLines() { return LinesOf(LogKind::Console); }
std::vector<std::string> StatusLines() { return LinesOf(LogKind::Status); }

std::vector<LogLine> AllLogLines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

void ClearLogs() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

void SetLogSink(std::function<void(const LogLine&)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace hostimpl
