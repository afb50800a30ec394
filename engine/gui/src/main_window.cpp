/*
 * Builds the main window and keeps it in step with the engine core: a banner above a tab control
 * whose first tab shows the found devices and the port mapping, followed by one tab per worker. A
 * search is started through the core; searchStarted then runs a timer that polls the core, and
 * searchProgress updates the displays and ends the polling. addPortPage gives a worker the view of
 * its new page, while the tab control owns the page itself. Minimising moves the window into the
 * tray where there is one, and closing shuts the core down before the timers and the tray icon go.
 */
#include "loomcan/engine/gui/main_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/gui/artwork.h"
#include "loomcan/engine/gui/port_page.h"
#include "loomcan/engine/gui/wait_window.h"

namespace loomcan::engine::gui {
namespace {

constexpr int kBannerHeight = 61;
constexpr int kDeviceColumnWidth = 297;
constexpr int kCaptionHeight = 21;
const QColor kTeal(0x00, 0x80, 0x80);

// Image1: the banner picture, stretched over the whole panel.
class BannerImage final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintBanner(painter, rect());
    }
};

// The mapping list's cells: columns after the first centred, grid lines between cells.
class GridDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The cell is painted first so that its background cannot cover the lines. Drawing only
        // the right and bottom edges gives neighbouring cells a single line between them.
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Midlight).darker(108));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Changed after the base call, which fills the option from the model and would overwrite
        // it.
        if (index.column() > 0) option->displayAlignment = Qt::AlignCenter;
    }
};

// A caption bar above a tree or list: teal, white bold text, centred, 21 px.
QLabel* captionBar(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    label->setFixedHeight(kCaptionHeight);
    // A label does not paint its Window colour by itself; without this the teal would not show.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, kTeal);
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

// The icon lists are painted here once and then reused for rows, tree nodes and tray frames.
// Painting pixmaps needs a running QApplication, so the window cannot be made before it.
TForm_Main_Spindle::TForm_Main_Spindle(EngineCore& core, QWidget* parent)
    : QMainWindow(parent), m_core(core), m_images(deviceImages()), m_trayFrames(trayFrames()) {
    setObjectName("TForm_Main_Spindle");
    setWindowTitle("Spindle");
    setWindowIcon(m_trayFrames.front());

    m_splitter2 = new QSplitter(Qt::Vertical, this);
    m_splitter2->setObjectName("Splitter2");
    m_splitter2->setChildrenCollapsible(false);
    m_splitter2->setHandleWidth(3);
    auto* panel2 = new QFrame(m_splitter2);
    panel2->setObjectName("Panel2");
    panel2->setMinimumHeight(kBannerHeight);
    panel2->setAutoFillBackground(true);
    QPalette green = panel2->palette();
    green.setColor(QPalette::Window, QColor(0x00, 0x80, 0x00));
    panel2->setPalette(green);
    buildBanner(panel2);

    PageControl_Main = new QTabWidget(m_splitter2);
    PageControl_Main->setObjectName("PageControl_Main");
    PageControl_Main->setDocumentMode(false);
    // The search page has to stay tab 0: removeWorkerPages keeps that index and addPortPage reads
    // it as "no worker page in front yet".
    PageControl_Main->addTab(buildSearchPage(), QStringLiteral("Search CAN Devices"));
    // The order of these two calls fixes the indexes used below: 0 is the banner, which keeps its
    // height, and 1 the tab control, which takes the extra space.
    m_splitter2->addWidget(panel2);
    m_splitter2->addWidget(PageControl_Main);
    m_splitter2->setStretchFactor(0, 0);
    m_splitter2->setStretchFactor(1, 1);
    setCentralWidget(m_splitter2);

    // Only set up here; searchStarted starts it. Timer1 below runs from now until the window
    // closes.
    Timer_IsSearchOK = new QTimer(this);
    Timer_IsSearchOK->setObjectName("Timer_IsSearchOK");
    Timer_IsSearchOK->setInterval(kSearchCheckIntervalMs);
    connect(Timer_IsSearchOK, &QTimer::timeout, this, &TForm_Main_Spindle::Timer_IsSearchOKTimer);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kTimer1IntervalMs);
    connect(Timer1, &QTimer::timeout, this, &TForm_Main_Spindle::Timer1Timer);
    Timer1->start();

    // Without a system tray no icon is made, so code that can run in that case tests m_tray first.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(m_trayFrames.front(), this);
        m_tray->setObjectName("TrayIcon_Main");
        m_tray->setToolTip(QStringLiteral("Spindle"));
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) restoreFromTray();
        });
    }

    resize(855, 650);
    // Splits the 650 pixels into 61 for the banner and 589 for the tabs.
    m_splitter2->setSizes({kBannerHeight, 650 - kBannerHeight});
    // Subtracting the window's own centre turns the screen's centre into a top left corner. On a
    // free area of 1920 x 1040 at the origin, (959, 519) minus (427, 324) puts the window at (532,
    // 195).
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

TForm_Main_Spindle::~TForm_Main_Spindle() = default;

// The picture fills the panel through a layout and carries the progress display in a layout of its
// own. The button belongs to the panel and has a fixed place over the picture, in the 150 pixels
// that paintBanner leaves free of text on the left.
void TForm_Main_Spindle::buildBanner(QWidget* panel2) {
    auto* image1 = new BannerImage(panel2);
    image1->setObjectName("Image1");
    auto* fill = new QVBoxLayout(panel2);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(image1);

    // The search progress sits on the banner's right, shown only while a search runs.
    auto* status = new QVBoxLayout(image1);
    status->setContentsMargins(0, 6, 16, 8);
    status->setSpacing(2);
    Label_Percent = new QLabel(image1);
    Label_Percent->setObjectName("Label_Percent");
    Label_Percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette white = Label_Percent->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    Label_Percent->setPalette(white);
    QFont bold = Label_Percent->font();
    bold.setBold(true);
    Label_Percent->setFont(bold);
    ProgressBar_Status = new QProgressBar(image1);
    ProgressBar_Status->setObjectName("ProgressBar_Status");
    ProgressBar_Status->setRange(0, 100);
    ProgressBar_Status->setTextVisible(false);
    ProgressBar_Status->setFixedSize(200, 14);
    status->addStretch();
    status->addWidget(Label_Percent, 0, Qt::AlignRight);
    status->addWidget(ProgressBar_Status, 0, Qt::AlignRight);
    status->addStretch();
    // Both start hidden; searchProgress shows them while a search runs and hides them when it is
    // done.
    Label_Percent->hide();
    ProgressBar_Status->hide();

    // SpeedButton1, over the picture.
    m_searchAgain = new QToolButton(panel2);
    m_searchAgain->setObjectName("SpeedButton1");
    m_searchAgain->setText(QStringLiteral("Search Again"));
    m_searchAgain->setToolTip(QStringLiteral("Search CAN Device"));
    m_searchAgain->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_searchAgain->setGeometry(12, 12, 129, 37);
    m_searchAgain->setCursor(Qt::PointingHandCursor);
    // The button and the picture are siblings, so stacking order decides which is seen and gets
    // the clicks.
    m_searchAgain->raise();
    connect(m_searchAgain, &QToolButton::clicked, this, &TForm_Main_Spindle::SpeedButton1Click);
}

// The page is made without a parent; the constructor's addTab call hands it to the tab control,
// which then owns it.
QWidget* TForm_Main_Spindle::buildSearchPage() {
    auto* tabSheet1 = new QWidget;
    tabSheet1->setObjectName("TabSheet1");
    auto* sheetLayout = new QHBoxLayout(tabSheet1);
    sheetLayout->setContentsMargins(0, 0, 0, 0);
    auto* splitter1 = new QSplitter(Qt::Horizontal, tabSheet1);
    splitter1->setObjectName("Splitter1");
    splitter1->setChildrenCollapsible(false);
    splitter1->setHandleWidth(3);
    sheetLayout->addWidget(splitter1);

    auto* scrollBox2 = new QFrame(splitter1);
    scrollBox2->setObjectName("ScrollBox2");
    auto* left = new QVBoxLayout(scrollBox2);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    left->addWidget(captionBar(QStringLiteral("Searched CAN Devices"), "Label1", scrollBox2));
    TreeView_SearchCAN = new QTreeWidget(scrollBox2);
    TreeView_SearchCAN->setObjectName("TreeView_SearchCAN");
    TreeView_SearchCAN->setHeaderHidden(true);
    TreeView_SearchCAN->setIconSize(QSize(16, 16));
    TreeView_SearchCAN->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Auto-expand: the node chosen opens.
    connect(TreeView_SearchCAN, &QTreeWidget::currentItemChanged, TreeView_SearchCAN,
            [](QTreeWidgetItem* current, QTreeWidgetItem*) {
                // current is null when the tree loses its current item, for example when
                // clearMapping empties it.
                if (current != nullptr) current->setExpanded(true);
            });
    left->addWidget(TreeView_SearchCAN);

    auto* scrollBox1 = new QFrame(splitter1);
    scrollBox1->setObjectName("ScrollBox1");
    auto* right = new QVBoxLayout(scrollBox1);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    right->addWidget(captionBar(QStringLiteral("LoomCAN Mapping Table"), "Label5", scrollBox1));
    ListView_LoomCAN = new QTreeWidget(scrollBox1);
    ListView_LoomCAN->setObjectName("ListView_LoomCAN");
    ListView_LoomCAN->setColumnCount(4);
    ListView_LoomCAN->setHeaderLabels(
        {QStringLiteral("LoomCAN Port"), QStringLiteral("Name"), QStringLiteral("Module IP / ID"), QStringLiteral("Local CAN Port")});
    const int widths[] = {90, 120, 120, 110};
    for (int column = 0; column < 4; ++column) {
        ListView_LoomCAN->setColumnWidth(column, widths[column]);
        if (column > 0) ListView_LoomCAN->headerItem()->setTextAlignment(column, Qt::AlignCenter);
    }
    // Keeps the last column at its 110 pixels instead of stretching it over the rest of the list.
    ListView_LoomCAN->header()->setStretchLastSection(false);
    // The header's free part right of the last column looks like the sections.
    QPalette headerPalette = ListView_LoomCAN->header()->palette();
    headerPalette.setColor(QPalette::Base, headerPalette.color(QPalette::Button));
    ListView_LoomCAN->header()->setPalette(headerPalette);
    ListView_LoomCAN->header()->setSectionsMovable(false);
    ListView_LoomCAN->setRootIsDecorated(false);
    ListView_LoomCAN->setUniformRowHeights(true);
    ListView_LoomCAN->setAllColumnsShowFocus(true);
    ListView_LoomCAN->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView_LoomCAN->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView_LoomCAN->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView_LoomCAN->setIconSize(QSize(16, 16));
    // A view does not take ownership of its delegate; the list as parent makes sure it is deleted.
    ListView_LoomCAN->setItemDelegate(new GridDelegate(ListView_LoomCAN));
    right->addWidget(ListView_LoomCAN);

    splitter1->addWidget(scrollBox2);
    splitter1->addWidget(scrollBox1);
    splitter1->setStretchFactor(0, 0);
    splitter1->setStretchFactor(1, 1);
    // With the window 855 wide the device tree gets 297 pixels and the mapping list 558; on resize
    // the list takes the difference.
    splitter1->setSizes({kDeviceColumnWidth, 855 - kDeviceColumnWidth});
    return tabSheet1;
}

QTreeWidgetItem* TForm_Main_Spindle::addMappingRow(const QString& caption, const QString& name, const QString& moduleId,
                                                   const QString& localPort) {
    // Constructing the item with the list as parent appends it as the last row, and the list owns
    // it; the returned pointer is valid until clearMapping.
    auto* row = new QTreeWidgetItem(ListView_LoomCAN, {caption, name, moduleId, localPort});
    row->setIcon(0, m_images.at(kImagePort));
    for (int column = 1; column < 4; ++column) row->setTextAlignment(column, Qt::AlignCenter);
    return row;
}

std::shared_ptr<PortView> TForm_Main_Spindle::addWorkerPage(TWorkerBase& worker, const std::string& caption) {
    return addPortPage(worker, QString::fromStdString(caption));
}

// showMapping only appends, so the old content has to be removed here before a new plan is shown,
// or both would be listed. Pointers to the old items are invalid afterwards.
void TForm_Main_Spindle::clearMapping() {
    TreeView_SearchCAN->clear();
    ListView_LoomCAN->clear();
}

void TForm_Main_Spindle::showMapping(const MappingPlan& plan) {
    // An index outside the list gives an empty icon, so a plan with an unknown image still shows
    // its captions. Port rows do not pass through here; they use the fixed kImagePort.
    const auto image = [this](int index) { return index >= 0 && index < m_images.size() ? m_images.at(index) : QIcon(); };
    for (const TreeFamily& family : plan.tree) {
        auto* node = new QTreeWidgetItem(TreeView_SearchCAN, {QString::fromStdString(family.caption)});
        node->setIcon(0, image(family.image));
        for (const auto& [caption, childImage] : family.children) {
            auto* child = new QTreeWidgetItem(node, {QString::fromStdString(caption)});
            child->setIcon(0, image(childImage));
        }
        node->setExpanded(true);
    }
    for (const MappedPort& port : plan.ports)
        addMappingRow(QString::fromStdString(port.rowCaption), QString::fromStdString(port.rowName),
                      QString::fromStdString(port.rowId), QString::fromStdString(port.rowLocal));
}

void TForm_Main_Spindle::searchStarted() {
    Timer_IsSearchOK->start();
    // Removes a wait window left from a search that has not finished, so that no more than one
    // exists.
    freeWaitWindow();
    Form_Wait = new TForm_Wait(this);
    Form_Wait->showCentred();
}

// Feeds the same percent to the wait window and the banner; a value of 7 reads "Searching 7%". The
// wait window's own percent label follows its bar by timer and is not set here. With done, polling
// stops and the wait window is deleted, while the banner's bar and label are hidden but kept for
// the next search.
void TForm_Main_Spindle::searchProgress(int percent, bool done) {
    if (Form_Wait != nullptr) Form_Wait->ProgressBar_Status->setValue(percent);
    ProgressBar_Status->setValue(percent);
    Label_Percent->setText(QStringLiteral("Searching %1%").arg(percent));
    if (done) {
        Timer_IsSearchOK->stop();
        freeWaitWindow();
    }
    ProgressBar_Status->setVisible(!done);
    Label_Percent->setVisible(!done);
}

void TForm_Main_Spindle::freeWaitWindow() {
    // Deleting null does nothing, so this may be called without a wait window. The pointer must be
    // cleared because searchProgress tests it before use.
    delete Form_Wait;
    Form_Wait = nullptr;
}

void TForm_Main_Spindle::Timer_IsSearchOKTimer() { m_core.checkSearch(); }

std::shared_ptr<PortView> TForm_Main_Spindle::addPortPage(TWorkerBase& worker, const QString& caption) {
    // The page comes without a parent and passes to the tab control on the next line. The view is
    // returned for the worker to keep and may outlive the page.
    auto [page, view] = PortPage::create(worker);
    PageControl_Main->addTab(page, caption);
    if (m_showMessagesAtStart) {
        // Once the worker has its view, as if both radio buttons had been clicked; the
        // first worker's page comes to the front.
        QTimer::singleShot(0, page, [this, page = page] {
            // The delayed call has the page as its context, so Qt drops it if the page is deleted
            // first. Clicking, rather than just setting the mode, also takes the path that informs
            // the worker.
            page->radio(Side::CanIn, ViewMode::Show)->click();
            page->radio(Side::CanOut, ViewMode::Show)->click();
            // True only while the search tab is in front. With two workers the first call moves
            // the index from 0 to 1, so the second leaves it there; a tab the user has chosen
            // meanwhile is kept too.
            if (PageControl_Main->currentIndex() == 0) PageControl_Main->setCurrentWidget(page);
        });
    }
    return view;
}

void TForm_Main_Spindle::removeWorkerPages() {
    // Tabs close up after a removal, so index 1 is the next worker page until only the search page
    // is left. removeTab does not delete the widget, hence the delete; the worker's view turns
    // invisible with it.
    while (PageControl_Main->count() > 1) {
        QWidget* page = PageControl_Main->widget(1);
        PageControl_Main->removeTab(1);
        delete page;
    }
}

void TForm_Main_Spindle::SpeedButton1Click() {
    // The old worker pages go first, so pages added by the new search are not mixed with them.
    removeWorkerPages();
    StartSearch();
}

void TForm_Main_Spindle::StartSearch() { m_core.startSearch(); }

void TForm_Main_Spindle::Timer1Timer() {
    // The frame number below advances even while no icon is shown; minimiseToTray therefore picks
    // up the animation wherever it stands. The modulo takes the last frame back to 0 and keeps the
    // index valid for at().
    if (m_tray != nullptr && m_tray->isVisible()) m_tray->setIcon(m_trayFrames.at(m_trayFrame));
    m_trayFrame = static_cast<std::uint16_t>((m_trayFrame + 1) % kTrayFrameCount);
}

void TForm_Main_Spindle::applyShowCommand(int command) {
    // Command 0 hides the window without showing a tray icon; any other value brings it back to
    // the front.
    if (command == 0) {
        hide();
        return;
    }
    restoreFromTray();
}

void TForm_Main_Spindle::minimiseToTray() {
    // Needs a tray icon: m_tray is not tested here because changeEvent, the caller, has done so.
    m_tray->setIcon(m_trayFrames.at(m_trayFrame));
    m_tray->show();
    // Hidden once the minimise has settled, so the window leaves the task bar.
    QTimer::singleShot(0, this, [this] {
        // Tested again because the window may have been restored before this delayed call runs;
        // hiding it then would make a visible window vanish.
        if (isMinimized()) hide();
    });
}

void TForm_Main_Spindle::restoreFromTray() {
    // The test for null matters here, since applyShowCommand can call this on a system without a
    // tray.
    if (m_tray != nullptr) m_tray->hide();
    showNormal();
    raise();
    activateWindow();
}

void TForm_Main_Spindle::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The state is a set of flags, so the minimised bit is masked out; a window minimised from
    // maximised carries both. Without a tray the window stays an ordinary minimised one in the
    // task bar.
    if (event->type() == QEvent::WindowStateChange && m_tray != nullptr && (windowState() & Qt::WindowMinimized))
        minimiseToTray();
}

void TForm_Main_Spindle::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Covers showing the window by a way other than restoreFromTray. While it is still minimised
    // the icon stays, as it is the way back.
    if (m_tray != nullptr && !isMinimized()) m_tray->hide();
}

void TForm_Main_Spindle::closeEvent(QCloseEvent* event) {
    // The core may have been closed already, so it is closed only if still open. The timers stop
    // next, so no further tick calls checkSearch on a closed core.
    if (!m_core.closed()) m_core.close();
    Timer1->stop();
    Timer_IsSearchOK->stop();
    freeWaitWindow();
    if (m_tray != nullptr) {
        m_tray->hide();
        delete m_tray;
        // Cleared because later state or show events on this window still test m_tray before using
        // it.
        m_tray = nullptr;
    }
    event->accept();
}

}  // namespace loomcan::engine::gui
