/*
 * Drives the dialog functions with no user present and checks where their answers come from. A
 * test first queues answers by dialog kind, then calls the dialogs; each call that needs an answer
 * takes the oldest one of its kind, or falls back to no or cancel when none is left. The requests
 * also land in a shared log with their text, answer and whether the answer was queued. That log
 * and the queues are global state, so every test opens a DialogScope first and counts on starting
 * empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/dialogs.h"
#include "hostkit/dialog_queue.h"

namespace {

using hostimpl::DialogKind;

const char* kVoxelQuestion =
    "The voxel size is really small. Are you sure you want this size to be used? Make sure you have enough RAM "
    "available.";

TEST(Dialogs, QuestionsTakeQueuedAnswersInOrderThenSayNo) {
  hostkit::DialogScope scope;
  hostkit::AnswerQuestions({true, false, true});
  std::vector<bool> got;
  // Calls 0 to 2 take true, false, true; calls 3 and 4 find the queue empty and get false. The
  // appended index makes each text distinct, so the log check below also proves the order.
  for (int i = 0; i < 5; ++i) got.push_back(QuestionDialog(String(kVoxelQuestion) + LongToString(i)));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false, false}));

  auto log = hostkit::Requests(DialogKind::Question);
  ASSERT_EQ(log.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(log[i].text, std::string(kVoxelQuestion) + std::to_string(i));
    EXPECT_EQ(log[i].queued, i < 3) << i;
    EXPECT_EQ(log[i].confirmed, bool(got[i]));
  }
  EXPECT_EQ(hostkit::DefaultedRequests(), 2u);
  EXPECT_TRUE(hostkit::AllAnswersUsed());
}

TEST(Dialogs, EveryKindIsLoggedInCallOrderAndQueuesAreSeparate) {
  hostkit::DialogScope scope;
  // The file answer is queued before the yes, so a single queue shared by all kinds would hand it
  // to the question.
  hostkit::ChooseFile(Filename("/data/cache"));
  hostkit::AnswerYes();

  MessageDialog("Documentation not found.");
  EXPECT_TRUE(QuestionDialog("Replace with preset settings?")) << "the file answer is not taken by a question";
  Filename folder("/start/here");
  const String title("Please specify a cache folder...");
  EXPECT_TRUE(folder.FileSelect(FILESELECTTYPE_ANYTHING, FILESELECT_DIRECTORY, &title));
  EXPECT_EQ(folder, Filename("/data/cache"));

  auto log = hostimpl::DialogLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, DialogKind::Message);
  EXPECT_EQ(log[0].text, "Documentation not found.");
  EXPECT_EQ(log[1].kind, DialogKind::Question);
  EXPECT_EQ(log[2].kind, DialogKind::FileSelect);
  EXPECT_EQ(log[2].text, "Please specify a cache folder...");
  EXPECT_EQ(log[2].start, "/start/here");
  EXPECT_EQ(log[2].type, FILESELECTTYPE_ANYTHING);
  EXPECT_EQ(log[2].flags, FILESELECT_DIRECTORY);
  EXPECT_EQ(log[2].answer, "/data/cache");
  EXPECT_EQ(hostkit::MessagesShown(), std::vector<std::string>{"Documentation not found."});
}

TEST(Dialogs, ChoosersAndRenamesCancelUnlessAnswered) {
  hostkit::DialogScope scope;
  const String title("Select Image..");
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*queue)();
    bool expect;
  } cases[] = {
      {[] { hostkit::ChooseFile(Filename("/img/about.jpg")); }, true},
      {[] { hostkit::CancelFileSelect(); }, false},
      {[] {}, false},  // nothing queued
  };
  for (const auto& c : cases) {
    c.queue();
    Filename f("/help/images");
    EXPECT_EQ(f.FileSelect(FILESELECTTYPE_IMAGES, FILESELECT_LOAD, &title, "jpg"), c.expect);
    EXPECT_EQ(f, c.expect ? Filename("/img/about.jpg") : Filename("/help/images"));
  }
  auto files = hostkit::Requests(DialogKind::FileSelect);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].suffix, "jpg");
  // A queued cancel and an empty queue both return false to the caller; only this flag in the log
  // tells them apart.
  EXPECT_TRUE(files[1].queued);
  EXPECT_FALSE(files[2].queued);

  hostkit::AnswerRename("Product");
  hostkit::CancelRename();
  String name("New Category");
  EXPECT_TRUE(RenameDialog(&name));
  EXPECT_EQ(name, String("Product"));
  EXPECT_FALSE(RenameDialog(&name));
  // The call before this one used up the queued cancel, so this one gets the default. Neither may
  // touch the name.
  EXPECT_FALSE(RenameDialog(&name));
  EXPECT_EQ(name, String("Product"));
  auto renames = hostkit::Requests(DialogKind::Rename);
  ASSERT_EQ(renames.size(), 3u);
  EXPECT_EQ(renames[0].text, "New Category") << "the preset is logged";
  EXPECT_EQ(renames[1].text, "Product");

  hostkit::ChooseColor(Vector(0.5, 0.25, 1.0));
  Vector col(1, 1, 1);
  EXPECT_TRUE(ColorDialog(0, col));
  EXPECT_EQ(col, Vector(0.5, 0.25, 1.0));
  EXPECT_FALSE(ColorDialog(0, col));
  EXPECT_EQ(col, Vector(0.5, 0.25, 1.0));
  // One file chooser, one rename and one colour request went unanswered; the two queued cancels do
  // not count.
  EXPECT_EQ(hostkit::DefaultedRequests(), 3u);
}

TEST(Dialogs, SinkSeesEveryRequestAndClearEmptiesQueues) {
  hostkit::DialogScope scope;
  std::vector<std::string> seen;
  hostimpl::SetDialogSink([&](const hostimpl::DialogRequest& r) { seen.push_back(r.text); });
  hostkit::AnswerQuestions({true, true});
  QuestionDialog("a");
  MessageDialog("b");
  // The sink holds a reference to the local vector, so it is removed before that goes away.
  // Question "c" then reaches the queue but not the sink.
  hostimpl::SetDialogSink(nullptr);
  QuestionDialog("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hostimpl::PendingAnswers(DialogKind::Question), 0u);

  hostkit::AnswerYes();
  hostkit::ChooseFile(Filename("/x"));
  EXPECT_FALSE(hostkit::AllAnswersUsed());
  hostimpl::ClearDialogs();
  EXPECT_TRUE(hostkit::AllAnswersUsed());
  EXPECT_TRUE(hostimpl::DialogLog().empty());
  EXPECT_FALSE(QuestionDialog("after clear"));
}

TEST(Dialogs, ConcurrentQuestionsUseEachAnswerOnce) {
  hostkit::DialogScope scope;
  constexpr int kYes = 100, kThreads = 8, kPerThread = 20;
  for (int i = 0; i < kYes; ++i) hostkit::AnswerYes();
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) yes += QuestionDialog("?") ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  // 8 threads ask 20 questions each, 160 in all. An answer handed out twice or lost would move the
  // sum away from 100; the other 60 are defaults.
  EXPECT_EQ(yes.load(), kYes);
  EXPECT_EQ(hostkit::QuestionsAsked().size(), std::size_t(kThreads * kPerThread));
  EXPECT_EQ(hostkit::DefaultedRequests(), std::size_t(kThreads * kPerThread - kYes));
}

}  // namespace
