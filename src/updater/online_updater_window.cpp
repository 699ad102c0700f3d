// The window of the updater: layout, the state its buttons move through, and the timer that shows
// the download progress the updater thread publishes.
#include "host/console.h"
#include "host/messages.h"
#include "host/resources.h"
#include "host/threads.h"
#include "updater/online_updater_dialog.h"
#include "updater/updater_settings.h"

namespace {

// Each row control's id is a base plus the row number 0 to 4, so the checkboxes take 2005 to 2009,
// the texts 2010 to 2014 and the bars 2015 to 2019. The blocks touch: a sixth row would give its
// checkbox the id of the first text.
enum : LONG {
  ID_PAGE_GROUP = 1999,
  ID_CHECK = 2002,
  ID_RESTART = 2003,
  ID_FIRST_CHECKBOX = 2005,
  ID_FIRST_TEXT = 2010,
  ID_FIRST_BAR = 2015,
  ID_WEB_VIEW = 2020,
  ID_CHANGE_LOG = 2021,
  ID_DOWNLOAD = 2022,
};
// Label strings in package table order. The resource numbers have a gap, so they are looked up
// here and not computed from the row. The array's size leaves package 5 without a row.
constexpr LONG kRowResources[kUnsizedPackage] = {1495, 1496, 1497, 1501, 1502};
constexpr LONG IDS_CHECK = 1492, IDS_DOWNLOAD = 1493, IDS_INFO_MENU = 1494, IDS_NO_UPDATE = 1498,
               IDS_RESTART = 1499, IDS_CHANGE_LOG = 1500;
constexpr LONG ID_HOST_CLOSE_COMMAND = 12097;

constexpr const char* kTutorialsPage = "/quarn/index.php?content=tutorials";
constexpr const char* kChangeLogPage = "/community/viewtopic.php?f=1&t=4346#p24726";

// A page of the maker's web site, or nothing when the settings name no web host.
String WebPage(const char* path) {
  const std::string& host = CurrentUpdaterSettings().webHost;
  return host.empty() ? String() : String("http://" + host + path);
}

}  // namespace

// Puts a checkbox in the left column and a group with the text above the bar in the right one. The
// bar is only an empty place here; CreateLayout attaches the object that draws it.
void OnlineUpdaterDialog::AddPackageRow(LONG checkId, LONG textId, LONG barId, LONG textFlags, LONG textWidth,
                                        LONG textHeight, LONG resource) {
  AddCheckbox(checkId, 15, 0, 0, GeLoadString(resource));
  GroupBegin(0, 56, 2, 0, String(), 0);
  GroupBorderSpace(2, 1, 0, 1);
  GroupBorderNoTitle(15);
  AddStaticText(textId, textFlags, textWidth, textHeight, GeLoadString(IDS_NO_UPDATE), 0);
  AddUserArea(barId, 59, 250, 10);
  GroupEnd();
  Enable(textId, FALSE);
}

// Groups nest, so each GroupBegin needs its GroupEnd in the right place: one too few would put the
// controls that follow inside the wrong group.
Bool OnlineUpdaterDialog::CreateLayout() {
  SetTitle("Online Service");
  MenuFlushAll();
  MenuSubBegin("File");
  MenuAddSeparator();
  MenuAddCommand(ID_HOST_CLOSE_COMMAND);
  MenuSubEnd();
  MenuSubBegin(GeLoadString(IDS_INFO_MENU));
  MenuAddString(ID_CHANGE_LOG, GeLoadString(IDS_CHANGE_LOG));
  MenuSubEnd();
  MenuFinished();

  GroupBegin(ID_PAGE_GROUP, 63, 0, 1, String(), 0);
  GroupBegin(0, 63, 1, 0, "Online Update", 0);
  GroupBorderSpace(5, 5, 5, 5);
  GroupBorderNoTitle(0);

  GroupBegin(0, 1, 3, 0, String(), 0);
  AddButton(ID_CHECK, 0, 200, 0, GeLoadString(IDS_CHECK));
  AddButton(ID_DOWNLOAD, 0, 200, 0, GeLoadString(IDS_DOWNLOAD));
  AddButton(ID_RESTART, 24, 200, 0, GeLoadString(IDS_RESTART));
  GroupEnd();
  AddSeparatorH(0, 24);

  GroupBegin(0, 57, 2, 0, "Tolum", 0);
  for (int i = 0; i < kUnsizedPackage; ++i)
    AddPackageRow(ID_FIRST_CHECKBOX + i, ID_FIRST_TEXT + i, ID_FIRST_BAR + i, 31, 1638420, 245761,
                  kRowResources[i]);
  GroupEnd();
  AddSeparatorH(0, 24);

  GroupBegin(0, 63, 1, 0, String(), 0);
  GroupBorder(0);
  GroupBegin(0, 63, 1, 0, String(), 0);
  GroupBorder(3);
  GroupBorderNoTitle(3);
  webView_ = static_cast<HtmlViewerCustomGui*>(
      AddCustomGui(ID_WEB_VIEW, CUSTOMGUI_HTMLVIEWER, String(), 63, 0, 0, BaseContainer()));
  GroupEnd();
  GroupEnd();
  GroupEnd();
  GroupEnd();

  // Attaching goes by id, so it has to wait until AddPackageRow has created the five places.
  for (int i = 0; i < kUnsizedPackage; ++i) AttachUserArea(bars_[std::size_t(i)], ID_FIRST_BAR + i, 4);
  return TRUE;
}

// Sets the buttons' starting state: restart and download are off. A successful check enables the
// download, and Timer enables the restart once the thread has ended.
Bool OnlineUpdaterDialog::InitValues() {
  if (!GeDialog::InitValues()) return FALSE;
  Activate(ID_CHECK);
  Enable(ID_RESTART, FALSE);
  Enable(ID_DOWNLOAD, FALSE);
  for (int i = 0; i < kUnsizedPackage; ++i) {
    SetBool(ID_FIRST_CHECKBOX + i, TRUE);
    Enable(ID_FIRST_CHECKBOX + i, FALSE);
    SetString(ID_FIRST_TEXT + i, String());
  }
  if (webView_) {
    const String page = WebPage(kTutorialsPage);
    if (page.Content()) webView_->SetUrl(page);
  }
  downloading_ = false;
  // The thread of an earlier opening may still be at work; its slots stay as they are.
  if (!thread_.IsRunning()) current_.store(0, std::memory_order_release);
  // With a total of 1 and nothing downloaded, Timer's division gives 0 / 1 = 0; a total of 0 would
  // give 0 / 0, which is no number.
  for (int i = 0; i < kUnsizedPackage; ++i) {
    if (!thread_.IsRunning()) slots_[std::size_t(i)].total.store(1);
    bars_[std::size_t(i)].SetTimer(100);
  }
  // This timer copies the slots into the bars, while each bar's own slower timer paints them, so a
  // new value can wait for the bar's next tick.
  SetTimer(50);
  return TRUE;
}

// A row can be ticked only when the server has something newer; version "1.02.10" with size 2048
// shows as "1.02.10 (2048)". The index is tested first because server_ may hold fewer entries than
// there are rows.
void OnlineUpdaterDialog::ShowPackageRow(LONG checkId, LONG textId, int i) {
  if (std::size_t(i) < server_.size() && server_[std::size_t(i)].newer) {
    SetString(textId, GetPackageVersion(server_, i) + " (" + std::to_string(server_[std::size_t(i)].size) + ")");
    Enable(checkId, TRUE);
  } else {
    SetString(textId, GeLoadString(IDS_NO_UPDATE));
    Enable(checkId, FALSE);
  }
}

Bool OnlineUpdaterDialog::Command(LONG id, const BaseContainer& msg) {
  // Ids outside 2000 to 2024, such as the page group's 1999, are answered without any action.
  if (id < 2000 || id > 2024) return TRUE;
  switch (id) {
    case ID_CHECK: {
      StopAllThreads();
      const Bool ok = CheckForUpdates();
      // The rows are refreshed whatever the check answered, so they follow what server_ holds now;
      // only the download button depends on the result.
      for (int i = 0; i < kUnsizedPackage; ++i) ShowPackageRow(ID_FIRST_CHECKBOX + i, ID_FIRST_TEXT + i, i);
      Enable(ID_DOWNLOAD, ok);
      if (ok && webView_) {
        const String page = WebPage(kChangeLogPage);
        if (page.Content()) webView_->SetUrl(page);
        webView_->Refresh();
      }
      break;
    }
    case ID_RESTART:
      StopAllThreads();
      RestartApplication();
      break;
    case ID_CHANGE_LOG:
      if (webView_) {
        const String page = WebPage(kChangeLogPage);
        if (page.Content()) webView_->SetUrl(page);
        webView_->Refresh();
      }
      break;
    case ID_DOWNLOAD:
      // A press during a running download is ignored, because the lines below would clear bars
      // that are in use. The empty amount hides each caption until Timer sets one.
      if (thread_.IsRunning()) break;
      for (ProgressBar& bar : bars_) bar.SetValues(0, String(), String());
      StartDownloads();
      break;
    default:
      if (id >= ID_FIRST_CHECKBOX && id < ID_FIRST_CHECKBOX + kUnsizedPackage) {
        Bool value = TRUE;
        GetBool(id, value);
        // The checkbox id gives the slot: 2007 - 2005 is slot 2.
        slots_[std::size_t(id - ID_FIRST_CHECKBOX)].selected.store(value);
      }
      break;
  }
  return TRUE;
}

// TRUE tells the host to keep the window open, so it cannot be closed while the thread runs.
Bool OnlineUpdaterDialog::AskClose() { return thread_.IsRunning() ? TRUE : FALSE; }

// Works in two phases. While the thread runs, each tick copies progress from the slots to the
// bars; the first tick after it has ended shows the outcomes, writes the files and switches the
// buttons.
void OnlineUpdaterDialog::Timer(const BaseContainer& msg) {
  if (!downloading_) return;
  // A failed slot gets an empty bar captioned "failed", a finished one a full bar with its total,
  // and one under way its share: 512 of 2048 gives 0.25. A total of 0 makes the division infinite
  // or no number, which ProgressBar draws as empty.
  const auto show = [this](int j, bool final) {
    const DownloadSlot& slot = slots_[std::size_t(j)];
    const String name = SlotName(j);
    if (final && slot.failed.load()) {
      bars_[std::size_t(j)].SetValues(0, name, "failed");
    } else if (final) {
      bars_[std::size_t(j)].SetValues(1, name, std::to_string(slot.total.load()));
    } else {
      const std::uint32_t downloaded = slot.downloaded.load();
      bars_[std::size_t(j)].SetValues(SReal(downloaded) / SReal(slot.total.load()), name,
                                      std::to_string(downloaded));
    }
  };
  if (thread_.IsRunning()) {
    // Read once, since the thread may move on to another package between the loop and the line
    // after it. Slots before it that are not done keep their bars as they are.
    const int current = CurrentDownload();
    for (int j = 0; j < current; ++j)
      if (slots_[std::size_t(j)].done.load(std::memory_order_acquire)) show(j, true);
    show(current, slots_[std::size_t(current)].done.load(std::memory_order_acquire));
    return;
  }
  // The thread has ended: every archive it finished shows its outcome.
  std::array<bool, kPackageCount> accepted{};
  bool any = false;
  for (int j = 0; j < kPackageCount; ++j) {
    accepted[std::size_t(j)] = slots_[std::size_t(j)].accepted.load(std::memory_order_acquire);
    any = any || accepted[std::size_t(j)];
    if (slots_[std::size_t(j)].done.load(std::memory_order_acquire) || j == CurrentDownload()) show(j, true);
  }
  if (any)
    WriteTrigger(TriggerFile(), "1");
  else
    GePrint("No update archive was accepted: nothing to install");
  // Also called when nothing was accepted; every line then keeps its local text.
  WriteLocalVersions(updateFolder_, server_, accepted);
  // Makes the closing phase run once; left set, every later tick would write the files again.
  downloading_ = false;
  Enable(ID_RESTART, TRUE);
  Enable(ID_CHECK, FALSE);
}
