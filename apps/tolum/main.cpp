// tolum: the command-line host. It loads the plug-in libraries and drives them as the host
// application would: scenes run frame by frame, classes listed and described, scene files and
// documents converted, commands run on a document.
#include <csignal>
#include <cstdio>
#include <new>

#include "cli.h"
#include "commands.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write fails with its reason (EFBIG), as any other failed write does,
  // rather than the process dying without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  tolum::Options opt;
  std::string error;
  if (!tolum::ParseCommandLine(argc, argv, opt, error)) {
    std::fprintf(stderr, "tolum: %s\n%s", error.c_str(), tolum::Usage(opt.command).c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(tolum::Usage(opt.command).c_str(), stdout);
    return 0;
  }
  if (opt.command == "run") {
    // The frames give up what the system refuses them; a refusal anywhere else still ends the run
    // with a line rather than an abort.
    try {
      return tolum::Run(opt);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "tolum: memory ran out; the run ends here\n");
      return 1;
    }
  }

  // The other commands keep standard output for their answer; the console goes to the error stream.
  hostimpl::SetLogSink([](const hostimpl::LogLine& line) {
    if (line.kind == hostimpl::LogKind::Console) std::fprintf(stderr, "%s\n", line.text.c_str());
  });
  int rc = 1;
  {
    tolum::PluginLoader plugins;
    if (!tolum::LoadPlugins(opt, plugins, error)) {
      std::fprintf(stderr, "tolum: %s\n", error.c_str());
    } else if (opt.command == "list") {
      rc = tolum::List(opt, plugins);
    } else if (opt.command == "describe") {
      rc = tolum::Describe(opt, plugins);
    } else if (opt.command == "command") {
      rc = tolum::RunCommand(opt, plugins);
    } else {
      rc = tolum::Convert(opt, plugins);
    }
    tolum::ReportDialogSteps();
    plugins.Unload();
  }
  hostimpl::SetLogSink(nullptr);
  return rc;
}
