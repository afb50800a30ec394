#pragma once
// The server's configuration document: the tag database with the user's commands on it
// (new, open, save, new device, new tag, copy, cut, paste, delete, monitor, help), the item
// lookup of the OPC objects, and the rules by which tags join lists. The window calls the
// commands and shows what they return; dialogs are callbacks it (or a test) supplies, and
// the views learn of changes through update hints. No window code here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/tagdb/doc.h"

namespace loomcan::opc::document {

using tagdb::CObject;
using tagdb::OLoomCANDevice;
using tagdb::OLoomCANTag;
using tagdb::OTag;
using tagdb::OTagGroup;

// Update hints: the number passed to every view with an optional object.
inline constexpr int kHintRebuild = 0;           // rebuild the tree, list pDevices' tags, open every port
inline constexpr int kHintUpdateDevices = 1;     // with a device: rename it; without: as 0
inline constexpr int kHintUpdateTags = 2;        // list pDevices' tags again
inline constexpr int kHintUpdateTagValues = 3;   // redraw the value column (the monitor's timer)
inline constexpr int kHintAddDevice = 4;         // with the new device: add it, open its port
inline constexpr int kHintClearAll = 5;          // empty both views

class DocumentObserver {
public:
    virtual ~DocumentObserver() = default;
    // Called on the thread that changed the document, possibly holding DocumentLock.
    virtual void OnUpdate(int hint, CObject* object) = 0;
};

// What the views do with the LoomCAN ports: every device's port opened on hints 0 and 1
// without an object, the new device's port on hint 4.
class PortOpener : public DocumentObserver {
public:
    explicit PortOpener(OTagGroup& root) : m_root(root) {}
    void OnUpdate(int hint, CObject* object) override;

private:
    OTagGroup& m_root;
};

// The outcome of a command: done, or not with the message the window shows (empty when
// there is nothing to say, such as a cancelled dialog).
struct Outcome {
    bool done = false;
    std::string message;
};

inline constexpr const char* kClientsConnectedMessage =
    "Cannot change files while OPC Clients are connected to this server.";

// OPC server objects connected to this process: the server objects count themselves in
// and out; New and Open are refused while it is above 0.
std::atomic<int>& ConnectedServerObjects();

// A tag found for an item ID. Tags of the tree are owned by the tree (the reference does
// not free them); a tag made for an unknown name belongs to its references and is freed
// with the last one.
using TagRef = std::shared_ptr<OTag>;

// The "Copying Tag" dialog of a paste whose tag name exists: the texts it shows, and the
// name field the user may edit before choosing Rename.
struct CopyingTag {
    std::string name;         // edit field: the pasted tag's name
    std::string existsText;   // "<name> already exists."
    std::string currentText;  // "Current tag is a <range> (Ch No. <n> ) with no scaling"
    std::string newText;      // "  New  tag  is a <range> (Ch No. <n> ) with custom scaling"
};
enum class PasteChoice { Rename, Overwrite, Skip, Cancel };
using PasteChooser = std::function<PasteChoice(CopyingTag& dialog)>;
CopyingTag MakeCopyingTag(const OTag& pasted, const OTag& existing);

// The help commands' targets.
struct HelpSettings {
    std::string manualPath = "/usr/share/doc/loomcan/Vestrel.CAN_Manual.pdf";
    std::string webAddress = "https://www.orvane.example/";
    std::string mailAddress = "service@orvane.example";
};

class CDoc : public tagdb::CDoc {
public:
    CDoc();
    // Stops the monitor (and waits for a given-up one), then the tree goes.
    ~CDoc() override;

    void AddObserver(DocumentObserver* observer);
    void RemoveObserver(DocumentObserver* observer);
    void UpdateAllViews(int hint, CObject* object = nullptr);

    // File commands. New and Open are refused while OPC server objects are connected; both
    // stop the monitor first.
    Outcome OnNewDocument();
    Outcome OnOpenDocument(const std::string& path);
    Outcome OnSaveDocument(const std::string& path);
    const std::string& GetPathName() const { return m_path; }
    bool IsModified() const { return m_modified; }
    void SetModifiedFlag(bool modified = true) { m_modified = modified; }

    // The selected device or group (the device tree's selection); sends hint 2.
    void SelectDevice(OTagGroup* group);
    // pDevices as the monitor reads it, without DocumentLock.
    OTagGroup* SelectedDevice() const;

    // The device dialog in its new-device mode: true on OK, with the device's fields set.
    std::function<bool(OLoomCANDevice&)> deviceDialog;
    // The "Tag Properties" sheet: true on OK, with the page's fields copied into the tag.
    std::function<bool(OLoomCANTag&)> tagDialog;

    // New Device: the device added (and selected), or nullptr after Cancel. DocumentLock is
    // held while the number is taken and while the device is inserted, never while the
    // dialog is open. The device number counts also on Cancel.
    OLoomCANDevice* OnAddNewdevice();
    // New Tag for the selected LoomCAN device: the tag added, or nullptr.
    OLoomCANTag* OnAddNewtag();

    // Clipboard content of the "Trellis" format: one object list of tags as the archive
    // writes it.
    static std::uint32_t ClipboardFormat();
    std::vector<std::uint8_t> CopyTags(const std::vector<OTag*>& tags);
    // Copy, then delete the tags; nothing (and nothing deleted) when DeleteTags refuses.
    std::optional<std::vector<std::uint8_t>> CutTags(const std::vector<OTag*>& tags);
    // Deletes tags of the tree; refused (false, nothing deleted) while the monitor runs or
    // while an OPC item uses one of them.
    bool DeleteTags(const std::vector<OTag*>& tags);
    bool CanPaste() const { return SelectedDevice() != nullptr; }
    // Pastes into the selected device. Content that does not read adds nothing (the
    // message says why); a missing chooser skips every tag whose name exists.
    Outcome OnEditPaste(std::span<const std::uint8_t> clipboard, const PasteChooser& choose);

    // Deletes the selected device; refused (false) while it is in use or the monitor runs.
    bool DeleteCurrent();

    // The tag for an OPC item ID "<device>.<tag>" (names without regard to case); nullptr
    // for an ID without ".", one beginning with ".", or an unknown device. `device`, when
    // given, receives the device (or legacy sub-group) the tag belongs to.
    TagRef FindTag(std::string_view itemId, OTagGroup** device = nullptr);

    // Monitor on/off. Stopping waits at most `monitorGiveUp` for the thread; a thread that
    // has not ended by then is left to end by itself (the monitor counts as off; New, Open
    // and destruction wait for it before they touch the tree).
    void OnMonitor();
    bool MonitorRunning() const { return m_monitorThread.joinable(); }
    std::chrono::milliseconds monitorGiveUp{5000};

    // Shows the engine's window on the first use, hides it on the next, and so on.
    void OnOPCCDI();

    // Help commands: hand the target to `openWithDesktop` (the window opens it with the
    // desktop's handler); false when there is none or it fails.
    HelpSettings help;
    std::function<bool(const std::string& target)> openWithDesktop;
    bool OnHelpManual();
    bool OnHelpOnline();
    bool OnHelpMail();

private:
    struct MonitorState {
        std::atomic<bool> run{true};
        bool ended = false;  // guarded by m_monitorLock
    };
    // The monitor thread's body.
    int ThreadStud(MonitorState& state);
    void setSelected(OTagGroup* group);
    void stopMonitor();
    void joinGivenUpMonitors();

    std::string m_path;
    bool m_modified = false;
    bool m_engineShown = false;

    std::mutex m_observersLock;
    std::vector<DocumentObserver*> m_observers;  // guarded by m_observersLock

    std::thread m_monitorThread;         // UI thread only
    std::shared_ptr<MonitorState> m_monitorState;
    std::vector<std::thread> m_givenUp;  // UI thread only
    std::mutex m_monitorLock;
    std::condition_variable m_monitorEnded;
};

// The lookup below a group: a tag of `group` (a dotted name walks sub-groups); for a name
// that is not found, a new unlisted "CAN In" tag of that name, owned by the reference.
TagRef FindLoomCANTag(OTagGroup& group, std::string_view dottedName);

// Inserts before the first tag whose name compares greater (case ignored), else at the
// end. Under DocumentLock.
void LoomCAN_InsertAlphabetically(std::unique_ptr<OTag> tag, std::vector<std::unique_ptr<OTag>>& list);

// Inserts into a poll list before the first tag whose range text ("CAN In", "CAN Out") is
// greater than or equal to the tag's (byte order), else at the end. Under TagDataLock.
void LoomCAN_InsertByAddress(OTag* tag, binding::TagList& list);

}  // namespace loomcan::opc::document
