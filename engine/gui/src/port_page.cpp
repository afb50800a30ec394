#include "loomcan/engine/gui/port_page.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/engine/worker.h"

namespace loomcan::engine::gui {

// The worker's side of a page. viewMode(), setUsage() and visible() are called from the
// worker's thread and touch only atomics; appendLine() is called from the worker's thread
// and fills the backlog under m_linesLock, which the page empties on its redraw timer;
// everything else runs on the main thread.
class PagePortView final : public PortView {
public:
    PagePortView(TWorkerBase& worker, PortPage* page) : m_worker(worker), m_page(page) {
        for (Backlog& b : m_lines)
            for (auto& ring : b.rings) ring.resize(PortPage::kBacklogLines);
    }

    bool visible() const override { return m_attached.load(std::memory_order_acquire); }
    ViewMode viewMode(Side side) const override { return m_modes[index(side)].load(std::memory_order_acquire); }
    void setUsage(Side side, int percent) override { m_usage[index(side)].store(percent, std::memory_order_relaxed); }

    // A full backlog drops its oldest line; the slot's storage is reused, so a busy port
    // allocates nothing here once the rings have warmed up.
    void appendLine(Side side, const std::string& line, bool clearAfter) override {
        if (!visible()) return;
        std::lock_guard guard(m_linesLock);
        Backlog& b = m_lines[index(side)];
        if (clearAfter) {
            // The line goes in and the memo is cleared with it: nothing of it stays.
            b.count = 0;
            b.clear = true;
            return;
        }
        auto& ring = b.rings[static_cast<std::size_t>(b.active)];
        if (b.count == ring.size()) {
            b.head = (b.head + 1) % ring.size();
            --b.count;
            ++b.dropped;
        }
        ring[(b.head + b.count) % ring.size()].assign(line);
        ++b.count;
    }

    // Main thread: what waits for the side's memo, oldest first, and whether the memo is
    // cleared before it goes in. Under the lock the worker is only given the other ring;
    // the lines are turned into text after it, so a worker never waits for that.
    bool takeLines(Side side, QString& text) {
        Backlog& b = m_lines[index(side)];
        std::size_t head = 0, count = 0;
        int taken = 0;
        bool clear = false;
        {
            std::lock_guard guard(m_linesLock);
            clear = b.clear;
            b.clear = false;
            head = b.head;
            count = b.count;
            taken = b.active;
            b.active ^= 1;
            b.head = 0;
            b.count = 0;
        }
        // The taken ring is the worker's again only after the next takeLines, on this thread.
        const auto& ring = b.rings[static_cast<std::size_t>(taken)];
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += QLatin1Char('\n');
            text += QString::fromStdString(ring[(head + i) % ring.size()]);
        }
        return clear;
    }
    void dropLines() {
        std::lock_guard guard(m_linesLock);
        for (Backlog& b : m_lines) {
            b.count = 0;
            b.clear = false;
        }
    }
    std::uint64_t dropped(Side side) {
        std::lock_guard guard(m_linesLock);
        return m_lines[index(side)].dropped;
    }
    void showActive() override {
        if (m_page) m_page->showActive();
    }
    void showReset() override {
        if (m_page) m_page->showReset();
    }

    // A radio button was clicked. The worker hears of it first, so that by the time it
    // sees "Log Message" the new log file name is in place.
    void choose(Side side, ViewMode mode) {
        if (side == Side::CanIn)
            m_worker.OnCanInViewClick(mode);
        else
            m_worker.OnCanOutViewClick(mode);
        m_modes[index(side)].store(mode, std::memory_order_release);
    }
    int usage(Side side) const { return m_usage[index(side)].load(std::memory_order_relaxed); }

    // The page is going away: nothing more is shown, logged or posted.
    void detach() {
        m_page = nullptr;
        for (auto& mode : m_modes) mode.store(ViewMode::Hide, std::memory_order_release);
        m_attached.store(false, std::memory_order_release);
    }

private:
    static int index(Side side) { return static_cast<int>(side); }

    TWorkerBase& m_worker;
    QPointer<PortPage> m_page;  // main thread only
    std::atomic<bool> m_attached{true};
    std::array<std::atomic<ViewMode>, 2> m_modes{ViewMode::Hide, ViewMode::Hide};
    std::array<std::atomic<int>, 2> m_usage{0, 0};

    // Two rings of kBacklogLines slots: the worker fills the active one, the page reads the
    // other (the one it took last) without the lock.
    struct Backlog {
        std::array<std::vector<std::string>, 2> rings;
        int active = 0;
        std::size_t head = 0, count = 0;  // of the active ring
        bool clear = false;  // the memo is cleared before the lines go in
        std::uint64_t dropped = 0;
    };
    std::mutex m_linesLock;
    std::array<Backlog, 2> m_lines;  // guarded by m_linesLock, but for the ring the page took
};

namespace {

void setBackground(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

constexpr Side kSides[] = {Side::CanIn, Side::CanOut};

}  // namespace

std::pair<PortPage*, std::shared_ptr<PortView>> PortPage::create(TWorkerBase& worker, QWidget* parent) {
    auto* page = new PortPage(parent);
    auto view = std::make_shared<PagePortView>(worker, page);
    page->m_view = view;
    return {page, view};
}

PortPage::PortPage(QWidget* parent) : QWidget(parent) {
    buildHalf(Side::CanIn, "CAN IN");
    buildHalf(Side::CanOut, "CAN OUT");
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    m_usageTimer = new QTimer(this);
    m_usageTimer->setInterval(kUsageRefreshMs);
    connect(m_usageTimer, &QTimer::timeout, this, &PortPage::refreshUsage);
    m_redrawTimer = new QTimer(this);
    m_redrawTimer->setInterval(kRedrawMs);
    connect(m_redrawTimer, &QTimer::timeout, this, &PortPage::redraw);
}

PortPage::~PortPage() {
    if (auto view = m_view.lock()) view->detach();
}

void PortPage::buildHalf(Side side, const char* titleText) {
    Half& h = half(side);
    h.title = new QLabel(QString::fromLatin1(titleText), this);
    h.title->setAlignment(Qt::AlignCenter);
    h.title->setAutoFillBackground(true);
    setBackground(h.title, QPalette::Window, QColor(kColourMedGray));
    setBackground(h.title, QPalette::WindowText, Qt::black);

    h.usageCaption = new QLabel(QStringLiteral("Buffer Usage"), this);
    // The bar starts 70 px after the caption: a wide desktop font is made to fit.
    QFont captionFont = h.usageCaption->font();
    while (QFontMetrics(captionFont).horizontalAdvance(h.usageCaption->text()) > 66 && captionFont.pointSizeF() > 6)
        captionFont.setPointSizeF(captionFont.pointSizeF() - 0.5);
    h.usageCaption->setFont(captionFont);
    h.usageBar = new QProgressBar(this);
    h.usageBar->setRange(0, 100);
    h.usageBar->setValue(0);
    h.usageBar->setTextVisible(false);

    h.viewPanel = new QFrame(this);
    h.viewPanel->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    h.radioGroup = new QButtonGroup(this);
    const char* texts[] = {"Hide Message", "Log Message", "Show Message"};
    for (int mode = 0; mode < 3; ++mode) {
        auto* radio = new QRadioButton(QString::fromLatin1(texts[mode]), h.viewPanel);
        h.radioGroup->addButton(radio, mode);
        h.radios[static_cast<std::size_t>(mode)] = radio;
    }
    h.radios[static_cast<int>(ViewMode::Hide)]->setChecked(true);
    connect(h.radioGroup, &QButtonGroup::idClicked, this,
            [this, side](int mode) { viewClicked(side, static_cast<ViewMode>(mode)); });

    h.memo = new QPlainTextEdit(this);
    h.memo->setReadOnly(true);
    h.memo->setUndoRedoEnabled(false);
    h.memo->setMaximumBlockCount(kMemoLineLimit);
    h.memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    h.memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    h.memo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    h.memo->setFocusPolicy(Qt::ClickFocus);
    h.memo->hide();
}

void PortPage::placeControls() {
    const int w = width(), hgt = height();
    const auto atLeast0 = [](int v) { return std::max(v, 0); };
    // Left and top of each control by side; the CAN OUT half starts at the middle.
    for (const Side side : kSides) {
        Half& h = half(side);
        const bool in = side == Side::CanIn;
        const int left = in ? 5 : w / 2 + 5;
        const int halfWidth = in ? w / 2 - 20 : w / 2 - 10;
        h.title->setGeometry(left, 5, atLeast0(halfWidth), h.title->sizeHint().height());
        h.usageCaption->adjustSize();
        h.usageCaption->move(left, 25 + (17 - h.usageCaption->height()) / 2);
        h.usageBar->setGeometry(in ? 75 : w / 2 + 80, 25, atLeast0(in ? w / 2 - 90 : w / 2 - 85), 17);
        h.viewPanel->setGeometry(left, 45, atLeast0(halfWidth), 25);
        int radioLeft = 5;
        for (QRadioButton* radio : h.radios) {
            const int radioHeight = std::min(radio->sizeHint().height(), 23);
            radio->setGeometry(radioLeft, (25 - radioHeight) / 2, 120, radioHeight);
            radioLeft += 120;
        }
        h.memo->setGeometry(in ? 5 : w - (w / 2 - 10) - 5, 75, atLeast0(halfWidth), atLeast0(hgt - 80));
    }
}

void PortPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeControls();
}

void PortPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshUsage();
    m_usageTimer->start();
}

void PortPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_usageTimer->stop();
}

void PortPage::refreshUsage() {
    const auto view = m_view.lock();
    if (!view) return;
    for (const Side side : kSides) half(side).usageBar->setValue(view->usage(side));
}

void PortPage::viewClicked(Side side, ViewMode mode) {
    if (auto view = m_view.lock()) view->choose(side, mode);
    half(side).memo->setVisible(mode == ViewMode::Show);
    // The redraw timer runs while either side shows messages.
    const bool showing = half(Side::CanIn).memo->isVisibleTo(this) || half(Side::CanOut).memo->isVisibleTo(this);
    if (showing && !m_redrawTimer->isActive()) {
        m_redrawTimer->start();
    } else if (!showing) {
        m_redrawTimer->stop();
        redraw();
    }
}

std::uint64_t PortPage::droppedLines(Side side) const {
    const auto view = m_view.lock();
    return view ? view->dropped(side) : 0;
}

// One append per side and redraw: a busy port costs one layout per batch, not per line.
void PortPage::redraw() {
    const auto view = m_view.lock();
    // A page behind another tab draws nothing; its backlog keeps the newest lines.
    if (!view || !isVisible()) return;
    for (const Side side : kSides) {
        Half& h = half(side);
        QString text;
        if (view->takeLines(side, text)) h.memo->clear();
        if (!text.isEmpty()) h.memo->appendPlainText(text);
    }
}

void PortPage::showActive() {
    for (const Side side : kSides) {
        Half& h = half(side);
        const bool in = side == Side::CanIn;
        h.title->setText(in ? QStringLiteral("CAN IN (Active)") : QStringLiteral("CAN OUT (Active)"));
        setBackground(h.title, QPalette::Window, QColor(in ? kColourYellow : kColourLime));
        setBackground(h.memo, QPalette::Base, QColor(kColourSkyBlue));
    }
}

void PortPage::showReset() {
    const QColor window = QApplication::palette(this).color(QPalette::Base);
    if (auto view = m_view.lock()) view->dropLines();
    for (const Side side : kSides) {
        Half& h = half(side);
        h.memo->clear();
        h.title->setText(side == Side::CanIn ? QStringLiteral("CAN IN") : QStringLiteral("CAN OUT"));
        setBackground(h.title, QPalette::Window, QColor(kColourMedGray));
        setBackground(h.memo, QPalette::Base, window);
    }
}

}  // namespace loomcan::engine::gui
