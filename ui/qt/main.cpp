// kelmo_isp: the operator's upgrade dialog.
#include "app/UpgradeApp.h"
#include "ui/qt/QtDialogHost.h"

#include <QApplication>
#include <QTimer>

#include <cstring>
#include <string>

namespace {

// --screenshot DIR: draws the dialog and the About box into DIR/dialog.png and DIR/about.png
// and ends, for the documentation.
int Screenshots(const QString& dir)
{
    QtDialogHost host;
    CUpgradeDlg dlg(&host);
    QDialog* window = host.Show(dlg);
    QDialog about(window);
    std::map<int, QWidget*> controls;
    BuildFromTemplate(kAboutDialogTemplate, &about, controls);
    QTimer::singleShot(500, [&] {
        window->grab().save(dir + "/dialog.png");
        about.show();
    });
    QTimer::singleShot(900, [&] {
        about.grab().save(dir + "/about.png");
        QApplication::quit();
    });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setWindowIcon(AppIcon());
    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0)
        return Screenshots(QString::fromLocal8Bit(argv[2]));
    QtDialogHost host;
    CUpgradeApp app(host);
    app.InitInstance();
    return 0;
}
