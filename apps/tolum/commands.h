// The subcommands of tolum. Each answers the process's exit code: 0 done, 1 failed.
#pragma once

#include <string>

#include "cli.h"
#include "plugin_loader.h"

namespace tolum {

// The libraries the options name: --plugin files, else every library of the --plugins folders,
// else of the build's plug-in folder.
// Queues the --dialogs script, loads the libraries, announces the host's start and pumps the windows.
bool LoadPlugins(const Options& opt, PluginLoader& plugins, std::string& error);
// What the host does between frames: posted core events delivered, then the dialog-script steps of
// open windows.
void PumpWindows();
// The dialog-script steps that ran (one line each), and a warning when some are left over.
void ReportDialogSteps();

// Loads the plug-ins itself so that the log file has their start-up lines.
int Run(const Options& opt);
int List(const Options& opt, PluginLoader& plugins);
int Describe(const Options& opt, PluginLoader& plugins);
int Convert(const Options& opt, PluginLoader& plugins);
// Runs a command on the scene's document, made active, and saves the document as <out>/document.doc.
int RunCommand(const Options& opt, PluginLoader& plugins);

}  // namespace tolum
