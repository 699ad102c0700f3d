// Console and status bar. Both are captured so that tests and the command-line host can read them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/string_types.h"

void GePrint(const String& line);
void StatusSetText(const String& text);
void StatusClear();
// Progress in percent shown beside the status text.
void StatusSetBar(LONG percent);

namespace hostimpl {

enum class LogKind { Console, Status };

struct LogLine {
  LogKind kind;
  std::string text;  // status clears are logged as an empty status line
};

std::vector<std::string> ConsoleLines();
std::vector<std::string> StatusLines();
std::vector<LogLine> AllLogLines();
void ClearLogs();
// Every line is also handed to the sink (the command-line host echoes and files them).
void SetLogSink(std::function<void(const LogLine&)> sink);

}  // namespace hostimpl
