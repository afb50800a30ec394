#pragma once
// What a worker shows of its port: the tab page in the window, or nothing when headless.
// The worker keeps every rule (counters, which lines go where, when a memo is cleared);
// the view only draws. viewMode(), setUsage() and appendLine() are called from the
// worker's thread and never wait for the window: setUsage is coalesced (the page shows the
// latest value on its next refresh), appendLine puts the line into a bounded backlog that
// the window draws in batches (at most about 30 times a second; when the backlog is full
// the oldest display lines are dropped, never a frame), so a busy port is never slowed by
// its window. showActive() and showReset() run on the main thread, posted by the worker
// through the engine's main-thread queue while it waits.
#include <memory>
#include <string>

namespace loomcan::engine {

enum class Side { CanIn = 0, CanOut = 1 };
// The three radio buttons of a side; "Hide Message" is selected at start.
enum class ViewMode { Hide = 0, Log = 1, Show = 2 };

class PortView {
public:
    virtual ~PortView() = default;

    // False for a view that draws nothing: the worker then posts nothing to the main thread.
    virtual bool visible() const { return true; }

    // The side's selected radio button; any thread.
    virtual ViewMode viewMode(Side side) const = 0;

    // Usage bar position, 0-100 (percent of the 1000-record ring). May be coalesced.
    virtual void setUsage(Side side, int percent) = 0;
    // Appends a message line to the side's memo, then clears the memo when `clearAfter`.
    // Lines appear in the order they were given. Worker's thread; never waits.
    virtual void appendLine(Side side, const std::string& line, bool clearAfter) = 0;
    // Titles "CAN IN (Active)" yellow and "CAN OUT (Active)" lime, memos sky blue.
    virtual void showActive() = 0;
    // Memos cleared, titles "CAN IN"/"CAN OUT" grey, memos window colour.
    virtual void showReset() = 0;
};

// The view of a worker without a window: Hide Message on both sides, nothing drawn.
class HeadlessPortView final : public PortView {
public:
    bool visible() const override { return false; }
    ViewMode viewMode(Side) const override { return ViewMode::Hide; }
    void setUsage(Side, int) override {}
    void appendLine(Side, const std::string&, bool) override {}
    void showActive() override {}
    void showReset() override {}
};

}  // namespace loomcan::engine
