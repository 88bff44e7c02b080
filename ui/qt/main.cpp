// kelmo_isp: the operator's upgrade dialog.
#include "app/UpgradeApp.h"
#include "res/Language.h"
#include "res/Version.h"
#include "ui/qt/QtDialogHost.h"
#include "update/DeskReleases.h"

#include "app/DeskServices.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// --screenshot DIR: draws the dialog, its port list and the About box into DIR/dialog.png,
// DIR/ports.png and DIR/about.png and ends, for the documentation.
int Screenshots(const QString& dir)
{
    // The locals are captured by reference in the timers, which is valid because exec below keeps
    // this function running until quit. The About dialog is a child of the window but is destroyed
    // first, being declared after host, so it is not deleted twice.
    QtDialogHost host;
    CUpgradeDlg dlg(&host);
    QDialog* window = host.Show(dlg);
    QDialog about(window);
    std::map<int, QWidget*> controls;
    // Built directly, since ShowAboutBox would block in its own modal loop and the later steps
    // need the dialog at hand.
    BuildFromTemplate(kAboutDialogTemplate, &about, controls);
    auto* ports = static_cast<QComboBox*>(host.Control(IDC_COM_PORT));
    // The three timers form a sequence at 500, 900 and 1300 ms. Each step shows what the next one
    // captures, and the gap gives it time to be painted.
    QTimer::singleShot(500, [&] {
        window->grab().save(dir + "/dialog.png");
        ports->showPopup();
    });
    QTimer::singleShot(900, [&] {
        // The port list as the operator opens it: the dialog with its drop-down, from the screen.
        QRect area = window->frameGeometry();
        if (QWidget* popup = ports->view()->window())
            area = area.united(popup->frameGeometry());
        // Taken from the screen because the drop-down is a window of its own, which grabbing the
        // dialog would miss.
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(dir + "/ports.png");
        ports->hidePopup();
        about.show();
    });
    QTimer::singleShot(1300, [&] {
        about.grab().save(dir + "/about.png");
        QApplication::quit();
    });
    return QApplication::exec();
}

// --screenshot-releases DIR: with an index configured and two scanners listed (the first cut off
// half-written here before), DIR/dialog-newest.png shows the second's newest release found, and
// DIR/dialog-cut.png the offer to finish the first.
int ReleaseScreenshots(const QString& dir, IDeskServices& desk)
{
    QtDialogHost host;
    CUpgradeDlg dlg(&host);
    dlg.m_pDesk = &desk;
    QDialog* window = host.Show(dlg);
    auto* ports = static_cast<QComboBox*>(host.Control(IDC_COM_PORT));
    QTimer::singleShot(300, [&] {
        ports->setCurrentIndex(1);
        dlg.OnMessage({MessageKind::Clicked, IDC_NEWEST_RELEASE, 0});
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (dlg.ReleaseLookupRunning())
            return;
        poll.stop();
        window->grab().save(dir + "/dialog-newest.png");
        ports->setCurrentIndex(0);
        QTimer::singleShot(300, [&] {
            window->grab().save(dir + "/dialog-cut.png");
            dlg.CloseLink();
            QApplication::quit();
        });
    });
    QTimer::singleShot(600, [&] { poll.start(100); });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    // --lang LANG anywhere: the language of every text (else "lang = ..." in the config, else the system's).
    std::string language;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--lang") == 0) {
            language = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kelmo_isp %s\n", kKelmoVersion);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: kelmo_isp [--lang LANG] [--version]\n\n"
                    "The upgrade dialog: writes new software (*.krn) or a new trouble-code database (*.DTC)\n"
                    "into a vehicle-diagnostic scanner over its USB serial port, reads every block back and\n"
                    "compares. Follow the five steps printed in the window: choose the scanner's port, the\n"
                    "kind of data, the file, press Upgrade, and quit when the message window says\n"
                    "'program successful!'. The port list follows scanners as they are plugged in.\n\n"
                    "With the maker's release index named in ~/.config/kelmo_isp/kelmo_isp.conf (\"index = URL or\n"
                    "folder\", \"trust = FILE\"), Step 3 also offers the scanner's newest signed release.\n\n"
                    "The texts are in the system's language where one is shipped (de, fr, es, pt_BR, zh_CN), else\n"
                    "English; --lang LANG or \"lang = LANG\" in the same file chooses another (en: English).\n\n"
                    "For scripts and production lines, see kelmo_flash(1).\n");
        return 0;
    }
    // The desk's releases (when an index is configured) and its journal of upgrades.
    UpdateSettings settings;
    std::string error;
    if (!LoadConfig(settings, error))
        std::fprintf(stderr, "kelmo_isp: %s: the newest-release button is left out\n", error.c_str());
    lang::Use(lang::Choose(language, settings.lang));
    QApplication application(argc, argv);
    application.setWindowIcon(AppIcon());
    // Qt's own words (a message box's button, the file dialog) in the same language, where Qt has them.
    QTranslator qtTexts;
    if (!lang::Active().empty() && qtTexts.load(QLocale(QString::fromStdString(lang::Active())), "qtbase", "_",
                                                QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0)
        return Screenshots(QString::fromLocal8Bit(argv[2]));
    DeskReleases desk(settings);
    if (argc == 3 && std::strcmp(argv[1], "--screenshot-releases") == 0)
        return ReleaseScreenshots(QString::fromLocal8Bit(argv[2]), desk);
    QtDialogHost host;
    CUpgradeApp app(host, &desk);
    app.InitInstance();
    return 0;
}
