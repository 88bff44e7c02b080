#include "ui/qt/QtDialogHost.h"

#include "res/Language.h"
#include "res/Texts.h"
#include "ui/qt/UpgradeWindow.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <thread>

// Q_INIT_RESOURCE declares a function of the global namespace and does not work inside another
// one, so this wrapper stays outside the unnamed namespace below.
static void InitResources() { Q_INIT_RESOURCE(kelmo_isp); }

namespace {

QString FromText(const std::string& text)
{
    // The message window and the boxes show CR LF as one line break, in the user's language.
    return QString::fromStdString(lang::Tr(text)).replace("\r\n", "\n");
}

QString Shown(std::string_view text) { return QString::fromStdString(lang::Tr(text)); }

// A help line as a description: the step's own words, without its line end.
QString HelpLine(std::size_t piece) { return Shown(texts::kHelpPieces[piece]).trimmed(); }

// Title for boxes without a caption of their own: the executable's name less its last suffix, so
// "kelmo_isp.exe" gives "kelmo_isp". Renaming the program changes the title.
QString AppTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// Dialog units as the dialog's font makes them: a quarter of its average character width
// across, an eighth of its height down.
struct DialogUnits {
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics fm(font);
        // Averages over the 52 letters with rounding: a width of 364 gives 364 / 26 = 14, then (14
        // + 1) / 2 = 7 pixels for baseX.
        const int width = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        baseX = (width / 26 + 1) / 2;
        baseY = fm.height();
    }
    // Adding half the divisor rounds to the nearest pixel: with baseX 7, 50 units are (350 + 2) /
    // 4 = 88 pixels. Y does the same in eighths.
    int X(int du) const { return (du * baseX + 2) / 4; }
    int Y(int du) const { return (du * baseY + 4) / 8; }
    int baseX, baseY;
};

}  // namespace

static void NameForScreenReaders(const std::vector<QWidget*>& groups, std::map<int, QWidget*>& controls);

// The registration runs once, on the first call, because it initialises a function-local static;
// it has to come before the ":/" path is looked up.
QIcon AppIcon()
{
    // The resources live in a static library: they must be registered by hand.
    static const bool registered = [] {
        InitResources();
        return true;
    }();
    (void)registered;
    return QIcon(":/kelmo_isp/icon.png");
}

void BuildFromTemplate(const DialogTemplate& tmpl, QDialog* parent, std::map<int, QWidget*>& controls)
{
    QFont font(QString::fromUtf8(tmpl.fontFace.data(), static_cast<int>(tmpl.fontFace.size())), tmpl.fontPoints);
    font.setStyleHint(QFont::SansSerif);
    parent->setFont(font);
    const DialogUnits du(font);
    parent->setWindowTitle(Shown(tmpl.caption));
    parent->setFixedSize(du.X(tmpl.cx), du.Y(tmpl.cy));

    struct TabStop {
        bool rightColumn;
        int y;
        QWidget* w;
    };
    std::vector<TabStop> tabStops;
    std::vector<QWidget*> groups;
    for (const ControlTemplate& c : tmpl.controls) {
        const QString text = Shown(c.text);
        QWidget* w = nullptr;
        int height = du.Y(c.cy);
        switch (c.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(text, parent);
            // As on the platform the dialog comes from: Return presses the focused button, and
            // the default one only when focus is on something that is not a button.
            button->setDefault(c.kind == ControlKind::DefPushButton);
            button->setAutoDefault(true);
            w = button;
            break;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        case ControlKind::ComboDropDown: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(true);  // a drop-down list with an edit field
            combo->setInsertPolicy(QComboBox::NoInsert);  // what is typed there is never an item
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setMaxVisibleItems(std::max(1, (height - du.Y(12)) / std::max(1, combo->fontMetrics().height() + 2)));
            height = combo->sizeHint().height();  // the template's height includes the dropped list
            w = combo;
            break;
        }
        case ControlKind::GroupBox:
            w = new QGroupBox(text, parent);
            groups.push_back(w);
            break;
        case ControlKind::EditMultiRO: {
            auto* edit = new QPlainTextEdit(parent);
            edit->setReadOnly(true);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
            w = edit;
            break;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(parent);
            label->setPixmap(AppIcon().pixmap(du.X(c.cx), du.Y(c.cy)));
            w = label;
            break;
        }
        case ControlKind::Static:
            w = new QLabel(text, parent);
            break;
        }
        w->setGeometry(du.X(c.x), du.Y(c.y), du.X(c.cx), height);
        w->setFocusPolicy(c.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        if (c.hiddenAtStart)
            w->setVisible(false);
        if (c.tabStop)
            tabStops.push_back({c.x + c.cx / 2 >= tmpl.cx / 2, c.y, w});
        if (c.id > 0)
            controls[c.id] = w;
    }
    for (QWidget* g : groups)
        g->lower();  // frames behind the controls they surround
    // The keyboard goes as the steps read: down the left column, Step 1 to Step 5, then the
    // message window.
    std::stable_sort(tabStops.begin(), tabStops.end(),
                     [](const TabStop& a, const TabStop& b) { return std::tie(a.rightColumn, a.y) < std::tie(b.rightColumn, b.y); });
    for (std::size_t i = 1; i < tabStops.size(); ++i)
        QWidget::setTabOrder(tabStops[i - 1].w, tabStops[i].w);
    NameForScreenReaders(groups, controls);
}

static void NameForScreenReaders(const std::vector<QWidget*>& groups, std::map<int, QWidget*>& controls)
{
    // A control without a text of its own is named by the step around it, as a sighted operator reads it.
    for (auto& [id, w] : controls) {
        if (qobject_cast<QAbstractButton*>(w))
            continue;
        for (QWidget* g : groups)
            if (g->geometry().contains(w->geometry()))
                w->setAccessibleName(static_cast<QGroupBox*>(g)->title());
        // A combo box's field and its list are reached on their own: the same name.
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            if (combo->lineEdit())
                combo->lineEdit()->setAccessibleName(w->accessibleName());
            combo->view()->setAccessibleName(w->accessibleName());
        }
    }
    const auto describe = [&](int id, std::size_t piece) {
        if (controls.count(id))
            controls[id]->setAccessibleDescription(HelpLine(piece));
    };
    describe(IDC_COM_PORT, 4);
    describe(IDC_DATA_KIND, 6);
    describe(IDC_OPEN_FILE, 8);
    describe(IDC_UPGRADE, 10);
    if (controls.count(IDC_PROGRESS))
        controls[IDC_PROGRESS]->setAccessibleName(Shown(texts::kProgressName));
}

QtDialogHost::QtDialogHost() = default;

// The window has no parent, so the host owns it. The QPointer is null if the window is already
// gone, and deleting null does nothing.
QtDialogHost::~QtDialogHost()
{
    delete m_window.data();
}

// Gives null before Show, after the window is destroyed, and for an id the template lacks. The
// qobject_cast calls in the setters accept that null, so such requests do nothing.
QWidget* QtDialogHost::Control(int id) const
{
    if (!m_window)
        return nullptr;
    const auto it = m_window->controls.find(id);
    return it == m_window->controls.end() ? nullptr : it->second;
}

QDialog* QtDialogHost::Window() const { return m_window.data(); }

// Runs call at once when already on the window's thread, where a blocking queued call would
// deadlock. From another thread it returns only after the call has run, which is why callers may
// capture their locals by reference. Without a window the call runs on the caller's thread.
void QtDialogHost::OnGuiThread(const std::function<void()>& call)
{
    if (!m_window || QThread::currentThread() == m_window->thread())
        call();
    else
        QMetaObject::invokeMethod(m_window.data(), call, Qt::BlockingQueuedConnection);
}

QDialog* QtDialogHost::Show(CUpgradeDlg& dlg)
{
    m_dlg = &dlg;
    auto* window = new UpgradeWindow(dlg, *this);
    m_window = window;
    BuildFromTemplate(kUpgradeDialogTemplate, window, window->controls);
    window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    auto route = [&dlg](MessageKind kind, int id) { return [&dlg, kind, id] { dlg.OnMessage({kind, id, 0}); }; };
    for (int id : {IDOK, IDC_OPEN_FILE, IDC_UPGRADE, IDC_NEWEST_RELEASE})
        QObject::connect(static_cast<QPushButton*>(Control(id)), &QPushButton::clicked, window, route(MessageKind::Clicked, id));
    for (int id : {IDC_COM_PORT, IDC_DATA_KIND}) {
        auto* combo = static_cast<QComboBox*>(Control(id));
        QObject::connect(combo, &QComboBox::currentIndexChanged, window, [window, handler = route(MessageKind::SelChange, id)](int index) {
            if (!window->filling && index >= 0)
                handler();
        });
    }

    dlg.OnInitDialog();
    window->show();
    Control(IDOK)->setFocus();
    return window;
}

// Blocks in exec until EndDialog calls done; the result given there is what this returns.
int QtDialogHost::DoModal(CUpgradeDlg& dlg)
{
    QDialog* window = Show(dlg);
    return window->exec();
}

void QtDialogHost::ShowControl(int id, bool show)
{
    OnGuiThread([=, this] {
        if (QWidget* w = Control(id))
            w->setVisible(show);
    });
}

void QtDialogHost::RunOnWindowThread(const std::function<void()>& call) { OnGuiThread(call); }

void QtDialogHost::EnableControl(int id, bool enable)
{
    OnGuiThread([=, this] {
        if (QWidget* w = Control(id))
            w->setEnabled(enable);
    });
}

// Keeps the exact text by id for GetControlText before showing it with plain line breaks. The text
// is recorded even if there is no such control.
void QtDialogHost::SetControlText(int id, const std::string& text)
{
    OnGuiThread([=, this] {
        m_texts[id] = text;
        QWidget* w = Control(id);
        if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
            edit->setPlainText(FromText(text));
        else if (auto* button = qobject_cast<QPushButton*>(w))
            button->setText(FromText(text));
    });
}

// Answers for the multi-line edit only; other controls give an empty string. If "a\r\nb" was set
// and the edit still shows "a\nb", the recorded "a\r\nb" is returned, otherwise the text as shown.
std::string QtDialogHost::GetControlText(int id)
{
    std::string text;
    OnGuiThread([&] {
        if (auto* edit = qobject_cast<QPlainTextEdit*>(Control(id))) {
            // Our own text comes back exactly as it was set, line ends included.
            const auto it = m_texts.find(id);
            text = it != m_texts.end() && FromText(it->second) == edit->toPlainText() ? it->second
                                                                                       : edit->toPlainText().toStdString();
        }
    });
    return text;
}

// The combo emits its index signal from inside change, so raising filling around that call is
// enough to silence it. The flag is no counter: a nested ChangeCombo would lower it too early.
void QtDialogHost::ChangeCombo(int id, const std::function<void(QComboBox&)>& change)
{
    OnGuiThread([&, this] {
        if (auto* combo = qobject_cast<QComboBox*>(Control(id))) {
            m_window->filling = true;  // what the program does to a list is no choice of the operator's
            change(*combo);
            m_window->filling = false;
        }
    });
}

void QtDialogHost::ComboAddString(int id, const std::string& text)
{
    ChangeCombo(id, [&](QComboBox& combo) {
        combo.addItem(Shown(text));
        combo.setCurrentIndex(-1);  // items added are offered, not chosen
        // The dropped list as wide as its longest item: a port's description and its path.
        combo.view()->setMinimumWidth(combo.view()->sizeHintForColumn(0) + 2 * combo.view()->frameWidth());
    });
}

void QtDialogHost::ComboResetContent(int id)
{
    ChangeCombo(id, [](QComboBox& combo) { combo.clear(); });
}

void QtDialogHost::ComboSetCurSel(int id, int index)
{
    ChangeCombo(id, [index](QComboBox& combo) { combo.setCurrentIndex(index); });
}

// Gives -1 both when nothing is selected and when the combo does not exist.
int QtDialogHost::ComboGetCurSel(int id)
{
    int index = -1;
    OnGuiThread([&] {
        if (auto* combo = qobject_cast<QComboBox*>(Control(id)))
            index = combo->currentIndex();
    });
    return index;
}

void QtDialogHost::SetProgressPos(int id, int pos)
{
    OnGuiThread([=, this] {
        // QProgressBar ignores a value outside its range, so an unclamped 130 would leave the bar
        // where it was.
        if (auto* bar = qobject_cast<QProgressBar*>(Control(id)))
            bar->setValue(std::clamp(pos, 0, 100));  // past 100 shows as a full bar
    });
}

void QtDialogHost::Box(const std::string& kind, const std::string& text, const std::string& caption)
{
    OnGuiThread([=, this] {
        if (boxHook) {
            boxHook(kind, text, caption);
            return;
        }
        const QMessageBox::Icon icon = kind == "app" ? QMessageBox::Warning : kind == "stop" ? QMessageBox::Critical : QMessageBox::NoIcon;
        QMessageBox box(icon, kind == "dialog" ? Shown(caption) : AppTitle(), FromText(text), QMessageBox::Ok,
                        m_window.data());
        WidenForCaption(box);
        box.exec();
    });
}

void QtDialogHost::WidenForCaption(QMessageBox& box)
{
    // A short text makes a narrow box, and the window manager then cuts its caption down to
    // a few letters: leave room for the caption and the title bar's buttons.
    const int wanted = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(box.windowTitle()) + 160;
    // QMessageBox sizes itself from its layout, so a plain resize would not last. A spacer of no
    // height in an extra row across all columns sets the minimum width instead.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

void QtDialogHost::AppMessageBox(const std::string& text) { Box("app", text, ""); }
void QtDialogHost::DialogMessageBox(const std::string& text, const std::string& caption) { Box("dialog", text, caption); }
void QtDialogHost::StopBox(const std::string& text) { Box("stop", text, ""); }

bool QtDialogHost::OpenFileDialog(const FileDialogSpec& request, std::string& path)
{
    if (fileDialogHook)
        return fileDialogHook(request, path);
    const QString chosen = QFileDialog::getOpenFileName(m_window.data(), Shown(request.title), QString(),
                                                        Shown(request.filterText), nullptr,
                                                        QFileDialog::ReadOnly);
    if (chosen.isEmpty())
        return false;
    path = chosen.toStdString();
    return true;
}

// Queued, unlike the other calls: a worker can ask for the close and go on without waiting for it
// to be handled. The request is dropped if the window is destroyed first.
void QtDialogHost::PostCloseRequest()
{
    if (m_window)
        QMetaObject::invokeMethod(m_window.data(), [this] { m_dlg->OnMessage({MessageKind::Close, 0, 0}); }, Qt::QueuedConnection);
}

void QtDialogHost::EndDialog(int result)
{
    if (!m_window)
        return;
    // Raised before done, so that a close event on the way down is accepted instead of being sent
    // to the dialog as a new Close message. It also stops the port polling.
    m_window->ending = true;
    m_window->done(result);
}

// A worker's call that arrives during the sleep waits for the next round, so waitMs bounds the
// delay added here. The result is true whether or not anything was pending.
bool QtDialogHost::DispatchOneMessage(DWORD waitMs)
{
    // Runs what is pending, the worker's waiting calls among them; then gives it a moment.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (waitMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return true;
}

bool QtDialogHost::AppendSystemMenuItem(unsigned, const std::string& text)
{
    if (!m_window)
        return false;
    m_aboutItem = text;
    m_window->aboutItem = Shown(text);
    return true;
}

void QtDialogHost::SetIcon(int, bool)
{
    if (m_window)
        m_window->setWindowIcon(AppIcon());
}

// The dialog is built on the stack and built even if boxHook answers in its place. The template
// needs a push button with id IDOK, as the cast is unchecked.
void QtDialogHost::ShowAboutBox()
{
    QDialog about(m_window.data());
    std::map<int, QWidget*> controls;
    BuildFromTemplate(kAboutDialogTemplate, &about, controls);
    about.setWindowIcon(AppIcon());
    QObject::connect(static_cast<QPushButton*>(controls[IDOK]), &QPushButton::clicked, &about, &QDialog::accept);
    if (boxHook) {
        boxHook("about", std::string(texts::kAboutVersion), std::string(texts::kAboutTitle));
        return;
    }
    about.exec();
}
