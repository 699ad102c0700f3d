// The plug-in library as the host loads it: dlopen, then c4d_main only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/file_system.h"
#include "host/memory.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "ptl_paths.h"

namespace {

using EntryFn = LONG (*)(LONG, void*, void*, void*);

// Loaded once per process and kept: its globals carry over from test to test, so every test
// brings the initialisation count back to 0.
EntryFn LoadedEntry() {
  static EntryFn fn = [] {
    void* lib = dlopen(PTL_MODULE, RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<EntryFn>(dlsym(lib, "c4d_main")) : nullptr;
  }();
  return fn;
}

void* Id(LONG v) { return reinterpret_cast<void*>(std::intptr_t(v)); }

// Host memory the library's code holds, by the source file that took it.
size_t HeldBy(const char* file) {
  size_t n = 0;
  for (const auto& a : hostimpl::LiveAllocations())
    if (a.file.ends_with(file)) ++n;
  return n;
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LoadedEntry(), nullptr) << dlerror();
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
  }
  void TearDown() override {
    // What the host does when it ends: forget the plug-in's registrations and library.
    hostimpl::ReleasePlugins();
    hostimpl::UninstallLibrary(1033628);
    hostimpl::ResetMenuResources();
  }
  LONG Call(LONG action, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr) {
    return LoadedEntry()(action, p1, p2, p3);
  }
  LONG Init(LONG* table) { return Call(1, table, nullptr, &library); }

  LONG current[4] = {13000};
  LONG old[4] = {12999};
  Filename library = Filename(PTL_MODULE);
};

TEST_F(Entry, OnlyTheEntryIsExported) {
  void* lib = dlopen(PTL_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(dlsym(lib, "PluginStart"), nullptr);
  EXPECT_EQ(dlsym(lib, "HostParticleSystemPresent"), nullptr);
  dlclose(lib);  // drops this second reference only
}

TEST_F(Entry, ActionsAnswerAsTheHostExpects) {
  EXPECT_EQ(Call(4), 5);
  for (LONG other : {0, 5, 7, -1}) EXPECT_EQ(Call(other), -1) << other;
  LONG answer = 0;
  EXPECT_EQ(Call(6, Id(0), &answer), 1);
  EXPECT_EQ(answer, 250);
  EXPECT_EQ(Call(6, Id(123456)), -1);
  EXPECT_EQ(Call(6, Id(450000215)), 1) << "no update check before system start, but handled";
}

TEST_F(Entry, OnlyTheFirstInitialisationChecksTheHost) {
  EXPECT_EQ(Init(old), -3);
  EXPECT_EQ(Init(current), 1);
  EXPECT_EQ(Init(old), 1) << "counted, not checked";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(3), 1);
  // Back at 0: the next initialisation checks again.
  EXPECT_EQ(Init(old), -3);
  EXPECT_EQ(Call(3), 1);
  EXPECT_EQ(Call(1, current, nullptr, nullptr), -3) << "no library file name";
  EXPECT_EQ(Call(3), 1);
}

TEST_F(Entry, OnlyTheLastEndEndsThePlugin) {
  ASSERT_EQ(Init(current), 1);
  ASSERT_EQ(Init(current), 1);
  const size_t path = HeldBy("/plugin/main.cpp");
  const size_t before = HeldBy("plugin/plugin_main.cpp");
  ASSERT_EQ(Call(6, Id(1)), 1) << "system start";
  ASSERT_EQ(Call(2), 1);
  const size_t started = HeldBy("plugin/plugin_main.cpp");
  EXPECT_GT(started, before);
  EXPECT_EQ(CheckLib(1033628, 0, nullptr)->version, 25000);

  EXPECT_EQ(Call(3), 1);
  EXPECT_EQ(HeldBy("plugin/plugin_main.cpp"), started) << "not the last end";
  EXPECT_EQ(Call(3), 1);
  EXPECT_EQ(HeldBy("plugin/plugin_main.cpp"), before);
  EXPECT_EQ(HeldBy("/plugin/main.cpp"), path - 1) << "the plug-in path goes with the last end";
}

}  // namespace
