// tolum: the command-line host. It loads the plug-in libraries and drives them as the host
// application would: scenes run frame by frame, classes listed and described, scene files and
// documents converted, commands run on a document.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <new>

#include "cli.h"
#include "commands.h"
#include "host/threads.h"

namespace {

// What threads cost beyond the data, bounded before any is made. Every thread's stack is the
// host's size, not the stack limit's: a tiny limit would overflow them, a large one fill a cap.
// Under an address-space limit the threads share one malloc arena: each arena of its own reserves
// 64 MB of address space, which would make the cap a run needs grow with its worker count.
void BoundWhatThreadsCost() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    if (::pthread_attr_setstacksize(&attr, hostimpl::kHostThreadStack) == 0) ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
  BoundWhatThreadsCost();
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
