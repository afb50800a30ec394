#pragma once
// A worker's tab page: the CAN IN half on the left, the CAN OUT half on the right, each
// with its title, "Buffer Usage" bar, the three radio buttons "Hide Message", "Log
// Message" and "Show Message", and a memo shown only with "Show Message".
//
// The worker draws on the page through the PortView that PortPage::create returns. That
// view belongs to the worker (shared_ptr); the page belongs to the window and may go first
// (when pages are removed): the view then turns invisible, both sides go back to "Hide
// Message", and whatever was already posted to the page is dropped.
#include <QColor>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

#include "loomcan/engine/port_view.h"

class QButtonGroup;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QRadioButton;
class QTimer;

namespace loomcan::engine {
class TWorkerBase;
}

namespace loomcan::engine::gui {

class PagePortView;

// Colours of the page: titles grey when idle, yellow (CAN IN) and lime (CAN OUT) when the
// port is active; memos sky blue when active, the window colour otherwise.
inline constexpr QRgb kColourMedGray = qRgb(0xA0, 0xA0, 0xA4);
inline constexpr QRgb kColourYellow = qRgb(0xFF, 0xFF, 0x00);
inline constexpr QRgb kColourLime = qRgb(0x00, 0xFF, 0x00);
inline constexpr QRgb kColourSkyBlue = qRgb(0xA6, 0xCA, 0xF0);

class PortPage : public QWidget {
    Q_OBJECT
public:
    // The usage bars show the latest value at this interval while the page is visible.
    static constexpr int kUsageRefreshMs = 200;
    // A memo never holds more lines than the worker lets it reach before clearing it.
    static constexpr int kMemoLineLimit = 10000;
    // The three radio buttons (120 px each) fit each half's panel, and a few memo lines
    // show below them: the window is never made smaller than this.
    static constexpr int kMinimumWidth = 2 * (3 * 120 + 5 + 20) + 10;
    static constexpr int kMinimumHeight = 180;
    // Lines go into the memos in batches, at most one redraw per side every kRedrawMs.
    static constexpr int kRedrawMs = 100;
    // Lines given between two redraws that the backlog keeps per side; older ones are
    // dropped from the display (the frames themselves are never touched).
    static constexpr std::size_t kBacklogLines = 32;

    // Makes the page (to be added to the page control) and the view that `worker` is given
    // in BuildPortPanel. Radio clicks call the worker's OnCanInViewClick/OnCanOutViewClick.
    static std::pair<PortPage*, std::shared_ptr<PortView>> create(TWorkerBase& worker, QWidget* parent = nullptr);
    ~PortPage() override;

    QLabel* title(Side side) const { return half(side).title; }
    QProgressBar* usageBar(Side side) const { return half(side).usageBar; }
    QRadioButton* radio(Side side, ViewMode mode) const { return half(side).radios[static_cast<int>(mode)]; }
    QPlainTextEdit* memo(Side side) const { return half(side).memo; }

    // Brings the usage bars to the latest values the worker gave.
    void refreshUsage();
    // Moves the lines waiting in the backlog into the memos (the redraw timer's work).
    void redraw();
    // Display lines dropped because the backlog was full, since the page was made.
    std::uint64_t droppedLines(Side side) const;

    // What the view runs on the main thread.
    void showActive();
    void showReset();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Half {
        QLabel* title = nullptr;
        QLabel* usageCaption = nullptr;
        QProgressBar* usageBar = nullptr;
        QFrame* viewPanel = nullptr;
        QButtonGroup* radioGroup = nullptr;
        std::array<QRadioButton*, 3> radios{};
        QPlainTextEdit* memo = nullptr;
    };

    explicit PortPage(QWidget* parent);
    void buildHalf(Side side, const char* titleText);
    void placeControls();
    void viewClicked(Side side, ViewMode mode);
    const Half& half(Side side) const { return m_halves[static_cast<int>(side)]; }
    Half& half(Side side) { return m_halves[static_cast<int>(side)]; }

    std::array<Half, 2> m_halves;
    std::weak_ptr<PagePortView> m_view;
    QTimer* m_usageTimer = nullptr;
    QTimer* m_redrawTimer = nullptr;
};

}  // namespace loomcan::engine::gui
