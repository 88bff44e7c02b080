// The dialog on Qt, offscreen, driven as an operator would, against the emulator.
#include "engine/Signals.h"
#include "image/ImageBuffers.h"
#include "link/PortNames.h"
#include "res/Language.h"
#include "res/Texts.h"
#include "tests/support/EmulatorHarness.h"
#include "tests/support/TempFiles.h"
#include "ui/qt/QtDialogHost.h"
#include "update/DeskReleases.h"

#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <unistd.h>
#include <memory>

namespace {

// One message box as the host's hook reported it. The tests tell boxes apart by kind: "app",
// "dialog" or "stop".
struct Box {
    std::string kind, text, caption;
};

// One operator session: the emulator, the dialog on screen, and what the boxes said.
struct Session {
    // The order of the body matters. The environment is set before EnumeratePorts, the port table
    // is filled before Show puts the dialog on screen, and the desk and both hooks are in place by
    // then, so that the dialog starts with them.
    explicit Session(emu::DeviceConfig config = {}, emu::LineTiming timing = {}, IDeskServices* desk = nullptr)
        : emulator(config, emu::FaultPlan(), timing)
    {
        // The image buffers belong to the process, not to the dialog, so what an earlier session
        // loaded would otherwise still be there.
        ClearImageBuffers();
        dlg.m_pDesk = desk;
        setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1);  // never a real port of this machine
        // Two entries with a colon between them: the emulator's port, and one that does not exist,
        // for the test of a failing open.
        setenv("KELMO_ISP_EXTRA_PORTS", (emulator.Path() + ":/dev/kelmo-no-such-port").c_str(), 1);
        SetPortTable(EnumeratePorts());
        host.boxHook = [this](const std::string& kind, const std::string& text, const std::string& caption) {
            boxes.push_back({kind, text, caption});
        };
        // An empty nextFile answers as if the operator had cancelled. Otherwise the path is handed
        // over and kept, so a second click on Open file picks the same file again.
        host.fileDialogHook = [this](const FileDialogSpec& request, std::string& path) {
            dialogs.push_back(request);
            if (nextFile.empty())
                return false;
            path = nextFile;
            return true;
        };
        window = host.Show(dlg);
        // No pause, to keep the runs short; portListFollowsDevices raises it again where a run has
        // to last.
        dlg.m_nRampPauseMs = 0;
    }
    // The worker is stopped before the link it works on is closed. Both happen here in the body,
    // while boxes and dialogs still exist: those members are destroyed before dlg and host, and
    // the hooks write to them.
    ~Session()
    {
        dlg.StopWorker();
        dlg.CloseLink();
    }
    // The cast is unchecked: the id must belong to a control of class T or of one derived from it.
    // QWidget fits where only the state matters.
    template <class T> T* Get(int id) { return static_cast<T*>(host.Control(id)); }
    // Rows of the port list follow the port table, so the index in the table is also the row. A
    // device that is not in it gives -1, which leaves the list with nothing chosen.
    int PortIndex(const std::string& device)
    {
        const auto& table = PortTable();
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].device == device)
                return static_cast<int>(i);
        return -1;
    }
    // Qt signals a change of index only when the index differs, so choosing the row that is
    // already current tells the dialog nothing.
    void ChoosePort(const std::string& device) { Get<QComboBox>(IDC_COM_PORT)->setCurrentIndex(PortIndex(device)); }
    void ChooseKind(int index) { Get<QComboBox>(IDC_DATA_KIND)->setCurrentIndex(index); }
    // A real mouse event, which a disabled button ignores. It is delivered before the call
    // returns, so the effects of the click can be checked on the next line.
    void Click(int id) { QTest::mouseClick(Get<QPushButton>(id), Qt::LeftButton); }
    // The text as the host keeps it: in English and with \r\n line ends, whatever the text box
    // shows.
    std::string Message() { return host.GetControlText(IDC_MESSAGE); }
    bool StepsEnabled()
    {
        // Not the opposite of StepsDisabled: at the start only the port list is enabled, and then
        // both return false. A test that wants all four controls off has to ask for StepsDisabled.
        return Get<QWidget>(IDC_COM_PORT)->isEnabled() && Get<QWidget>(IDC_DATA_KIND)->isEnabled() &&
               Get<QWidget>(IDC_OPEN_FILE)->isEnabled() && Get<QWidget>(IDC_UPGRADE)->isEnabled();
    }
    bool StepsDisabled()
    {
        return !Get<QWidget>(IDC_COM_PORT)->isEnabled() && !Get<QWidget>(IDC_DATA_KIND)->isEnabled() &&
               !Get<QWidget>(IDC_OPEN_FILE)->isEnabled() && !Get<QWidget>(IDC_UPGRADE)->isEnabled();
    }
    // Port, data kind and file, as the printed steps say.
    void Prepare(const std::string& file)
    {
        // Each step is enabled by the one before it, so the order is fixed; nextFile must be set
        // before the click, since the hook reads it during the click.
        ChoosePort(emulator.Path());
        ChooseKind(0);
        nextFile = file;
        Click(IDC_OPEN_FILE);
    }

    // Declaration order counts. The emulator comes first because the constructor needs its path,
    // and host comes before dlg because dlg keeps its address; on destruction dlg goes before
    // host, and host before the emulator.
    EmulatorHarness emulator;
    QtDialogHost host;
    CUpgradeDlg dlg{&host};
    QDialog* window = nullptr;
    std::vector<Box> boxes;
    std::vector<FileDialogSpec> dialogs;
    std::string nextFile;
    TempDir dir;
};

}  // namespace

// The slots run in declaration order in one process, so an environment variable set in one is seen
// by the next unless it is unset. Those in Session's constructor are written anew for each
// session.
class GuiTest : public QObject {
    Q_OBJECT
private slots:
    void startState()
    {
        Session s;
        QVERIFY(s.Get<QWidget>(IDC_COM_PORT)->isEnabled());
        QVERIFY(!s.Get<QWidget>(IDC_DATA_KIND)->isEnabled());
        QVERIFY(!s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled());
        QVERIFY(!s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        QVERIFY(s.Get<QWidget>(IDOK)->isEnabled());
        QVERIFY(!s.Get<QWidget>(IDC_NEWEST_RELEASE)->isVisible());  // no index: the dialog as it always was
        QVERIFY(s.Get<QPushButton>(IDOK)->isDefault());
        // Qt reports a focus widget only for an active window, so the focus cannot be checked
        // before this wait.
        QVERIFY(QTest::qWaitForWindowActive(s.window));
        QCOMPARE(QApplication::focusWidget(), s.Get<QWidget>(IDOK));
        QCOMPARE(s.window->windowTitle(), QString("KARNO_Update  v1.3"));

        std::string help;
        // The pieces are joined with nothing between them, so each brings its own spaces and line
        // ends.
        for (auto piece : texts::kHelpPieces)
            help += piece;
        QCOMPARE(s.Message(), help);
        QVERIFY(help.size() > 2 && help.substr(help.size() - 2) == "\r\n");
        // The text box hands its lines back with \n alone, while the host's copy keeps \r\n.
        QCOMPARE(s.Get<QPlainTextEdit>(IDC_MESSAGE)->toPlainText(), QString::fromStdString(help).replace("\r\n", "\n"));

        auto* kinds = s.Get<QComboBox>(IDC_DATA_KIND);
        QCOMPARE(kinds->count(), 2);
        QCOMPARE(kinds->itemText(0), QString("Upgrading Sof"));
        QCOMPARE(kinds->itemText(1), QString("Upgrading DTC "));
        QCOMPARE(kinds->currentIndex(), -1);
        auto* ports = s.Get<QComboBox>(IDC_COM_PORT);
        // Compared with the table and not with a number, as the list has to mirror whatever was
        // enumerated.
        QCOMPARE(ports->count(), static_cast<int>(PortTable().size()));
        QCOMPARE(ports->currentIndex(), -1);
        QVERIFY(s.PortIndex(s.emulator.Path()) >= 0);
        QCOMPARE(s.Get<QProgressBar>(IDC_PROGRESS)->value(), 0);
    }

    void operatorPathToSuccessAndAgain()
    {
        Session s;
        const std::string file = s.dir.Write("update.krn", MakeImage(6000));

        // A port that cannot be opened is told in a box and leaves the second step closed; the
        // list can still be used to choose another.
        s.ChoosePort("/dev/kelmo-no-such-port");
        QCOMPARE(s.boxes.size(), std::size_t{1});
        QCOMPARE(s.boxes[0].kind, std::string("app"));
        QCOMPARE(s.boxes[0].text, std::string("Faied to open port!"));
        QVERIFY(!s.Get<QWidget>(IDC_DATA_KIND)->isEnabled());

        s.ChoosePort(s.emulator.Path());
        QVERIFY(s.Get<QWidget>(IDC_DATA_KIND)->isEnabled());
        // The data kind decides what the file dialog offers: 1 asks for *.DTC here, 0 for *.krn
        // further down.
        s.ChooseKind(1);
        QVERIFY(s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled());
        s.nextFile = file;
        s.Click(IDC_OPEN_FILE);
        QCOMPARE(s.dialogs.back().title, std::string("open *.DTC"));
        QCOMPARE(s.dialogs.back().filterText, std::string("Text Files(*.DTC)"));
        QVERIFY(s.Get<QWidget>(IDC_UPGRADE)->isEnabled());

        // Another data kind cancels the file; Upgrade then asks for one.
        s.ChooseKind(0);
        // The button is still enabled after the change of kind, so the missing file is found on
        // the click, and a box is shown instead of a run being started.
        s.Click(IDC_UPGRADE);
        QCOMPARE(s.boxes.back().kind, std::string("dialog"));
        QCOMPARE(s.boxes.back().text, std::string("  Please open file!  "));
        QCOMPARE(s.boxes.back().caption, std::string("KARNO_Upgrade"));

        s.Click(IDC_OPEN_FILE);
        QCOMPARE(s.dialogs.back().title, std::string("open *.krn"));
        // The second round chooses nothing again: port, kind and file must all still hold after a
        // success.
        for (int round = 0; round < 2; ++round) {
            s.Click(IDC_UPGRADE);
            // Checked right after the click, so the dialog has to close the steps in the click
            // itself and not when the worker gets going.
            QVERIFY(s.StepsDisabled());
            QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kSuccess), 20000);
            // Waited for separately, because the success text can be there before the steps are
            // enabled again.
            QTRY_VERIFY(s.StepsEnabled());
            QCOMPARE(s.Get<QProgressBar>(IDC_PROGRESS)->value(), 100);
        }
        // Packets are counted by their first key, here 0xFF, which comes once for each completed
        // run: two rounds, two packets. If none had come, at() would throw.
        QCOMPARE(s.emulator.Stop().Stats().packets.at(0xFF), 2L);
    }

    // The maker's index in a folder, made and signed as the README says; the newest-release
    // button finds the scanner's release, shows its notes in the user's language and arms
    // Upgrade; an index edited after signing arms nothing.
    void newestReleaseFromASignedIndex()
    {
        TempDir work;
        // State and cache go into the test's own folder, so the run neither reads nor changes
        // those of the user.
        setenv("XDG_STATE_HOME", (work.Path() + "/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (work.Path() + "/cache").c_str(), 1);
        const auto image = MakeImage(6000);
        const std::string file = work.Write("K7-2.31.krn", image), site = work.Path() + "/site";
        // The steps are chained with &&: make a key pair without a password, add the release to
        // the index, sign the index. Signing comes last because it covers the finished index.json.
        // If a step fails the rest is skipped, and the status checked below is not 0.
        const std::string make = "minisign -G -W -p " + work.Path() + "/key.pub -s " + work.Path() + "/key.sec >/dev/null && " KELMO_FLASH_PATH
                                 " index add " + site + " " + file +
                                 " --product 0A0B0C0D --version 2.31 --notes 'en=Reads codes faster.' --notes 'de=Liest Codes schneller.'"
                                 " >/dev/null && minisign -S -s " + work.Path() + "/key.sec -m " + site + "/index.json >/dev/null";
        QCOMPARE(std::system(make.c_str()), 0);
        UpdateSettings settings;
        settings.index = site;
        settings.trust = work.Path() + "/key.pub";
        // In German: the notes in German, every text shown in German, and what the program
        // keeps (outcomes, the journal) in English.
        lang::Use("de");
        // Sets the language back on every way out, also when a failing check returns early. Being
        // declared before desk and the session, it is destroyed after both.
        struct English {
            ~English() { lang::Use(""); }
        } english;
        // Must outlive the session, whose dialog holds a pointer to it.
        DeskReleases desk(settings);
        emu::DeviceConfig config;
        // The same number as --product 0A0B0C0D above; this is how the release is found for the
        // connected scanner.
        config.productId = 0x0A0B0C0D;
        Session s(config, {}, &desk);

        auto* newest = s.Get<QPushButton>(IDC_NEWEST_RELEASE);
        QVERIFY(newest->isVisible());
        QVERIFY(!newest->isEnabled());  // a port first
        s.ChoosePort(s.emulator.Path());
        QVERIFY(newest->isEnabled());
        s.Click(IDC_NEWEST_RELEASE);
        // The search runs on after the click, so the test waits for the text that ends it well
        // before it reads the rest of the message.
        QTRY_VERIFY_WITH_TIMEOUT(s.Message().find("press Upgrade") != std::string::npos, 20000);
        QVERIFY2(s.Message().find("Newest release on stable: 2.31") != std::string::npos, s.Message().c_str());
        QVERIFY2(s.Message().find("Liest Codes schneller.") != std::string::npos, s.Message().c_str());
        // Reads the text box itself, so it gives the German text, where Message gives the English
        // one the program keeps.
        const auto shown = [&] { return s.Get<QPlainTextEdit>(IDC_MESSAGE)->toPlainText().toStdString(); };
        QVERIFY2(shown().find("Neueste Version im Kanal stable: 2.31 (") != std::string::npos, shown().c_str());
        QVERIFY2(shown().find("Version 2.31 ist geprüft") != std::string::npos, shown().c_str());
        QCOMPARE(s.Get<QPushButton>(IDC_UPGRADE)->text(), QString("Aktualisieren"));
        QCOMPARE(s.Get<QComboBox>(IDC_DATA_KIND)->currentIndex(), 0);  // software, as the release is
        QVERIFY(s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        s.Click(IDC_UPGRADE);
        QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kSuccess), 20000);
        QCOMPARE(shown(), std::string("Programmierung erfolgreich!"));
        QTRY_VERIFY(newest->isEnabled());

        // Edited after signing: said, and Upgrade stays off.
        std::FILE* index = std::fopen((site + "/index.json").c_str(), "a");
        // A space at the end leaves the JSON valid, so only the signature can be the reason for
        // the refusal.
        std::fputs(" ", index);
        std::fclose(index);
        s.Click(IDC_NEWEST_RELEASE);
        QTRY_VERIFY_WITH_TIMEOUT(s.Message().find("cannot be used") != std::string::npos, 20000);
        QVERIFY2(s.Message().find("changed after it was signed") != std::string::npos, s.Message().c_str());
        // The button comes back when the search is over; only then is the state of Upgrade final.
        QTRY_VERIFY(newest->isEnabled());
        QVERIFY(!s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        const auto stats = s.emulator.Stop().Stats();
        QCOMPARE(stats.packets.at(0xFF), 1L);  // one finish: the refused release wrote nothing
    }

    void unreadableChoiceLeavesNothingArmed()
    {
        Session s;
        // A readable file is armed first, so the failures below have something to disarm.
        s.Prepare(s.dir.Write("good.krn", MakeImage(6000)));
        QVERIFY(s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        s.nextFile = s.dir.Path() + "/gone.krn";
        s.Click(IDC_OPEN_FILE);
        QCOMPARE(s.boxes.back().kind, std::string("stop"));
        QCOMPARE(s.boxes.back().text, std::string("gone.krn was not found."));
        // This file exists but holds no bytes, so it gets past the "not found" case and is refused
        // for its size.
        s.nextFile = s.dir.Write("empty.krn", {});
        s.Click(IDC_OPEN_FILE);
        QCOMPARE(s.boxes.back().text, std::string("empty.krn is empty: there is nothing to write."));
        s.Click(IDC_UPGRADE);  // still enabled, but no file is armed
        QCOMPARE(s.boxes.back().text, std::string("  Please open file!  "));
        QVERIFY(s.dlg.m_pWorker == nullptr);
    }

    void mismatchLeavesTheStepsDisabled()
    {
        emu::DeviceConfig config;
        config.productId = 0x01020304;
        Session s(config);
        s.Prepare(s.dir.Write("update.krn", MakeImage(6000)));
        s.Click(IDC_UPGRADE);
        QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kMismatch), 10000);
        // Waiting for the worker's end makes the next check mean something: the steps stay off
        // after the run, not just during it. The pointer is tested first because it may be null.
        QTRY_VERIFY(s.dlg.m_pWorker && s.dlg.m_pWorker->HasEnded());
        QVERIFY(s.StepsDisabled());
        QCOMPARE(s.boxes.back().text, std::string(texts::kQueryMismatch));
    }

    // Return presses the focused button; elsewhere it goes to the default one, Quit.
    void returnGoesToTheFocusedButton()
    {
        Session s;
        s.Prepare(s.dir.Write("update.krn", MakeImage(6000)));
        auto* upgrade = s.Get<QPushButton>(IDC_UPGRADE);
        upgrade->setFocus();
        // Had the key gone to the default button, Quit, the dialog would have closed; the success
        // text and the visible window show that it did not.
        QTest::keyClick(upgrade, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kSuccess), 20000);
        QVERIFY(s.window->isVisible());
        QVERIFY(s.Get<QPushButton>(IDOK)->isDefault() || upgrade->isDefault());  // one of them looks it

        // A disabled list cannot take the focus, so the steps have to be open again first.
        QTRY_VERIFY(s.StepsEnabled());
        auto* kinds = s.Get<QComboBox>(IDC_DATA_KIND);
        kinds->setFocus();
        const int items = kinds->count();
        QTest::keyClick(kinds, Qt::Key_Return);
        QVERIFY(!s.window->isVisible());
        QCOMPARE(s.window->result(), IDOK);
        QCOMPARE(kinds->count(), items);  // nothing typed became an item
    }

    // The cable pulled while blocks are written: the dialog still closes, but says why first.
    void pulledCableWhileWritingIsToldBeforeTheDialogCloses()
    {
        // A timed line and an image ten times the usual size make the writing last long enough to
        // be interrupted.
        Session s(emu::DeviceConfig{}, emu::LineTiming{115200, 0, 0});
        s.Prepare(s.dir.Write("update.krn", MakeImage(60000)));
        s.Click(IDC_UPGRADE);
        // The mark of 15 puts the break into the writing of the blocks, the phase that the text
        // expected below speaks of.
        QTRY_VERIFY_WITH_TIMEOUT(s.Get<QProgressBar>(IDC_PROGRESS)->value() >= 15, 10000);
        s.emulator.Stop();
        // Nothing here closes the window: the dialog does so itself once the device is gone, and
        // its box has been recorded by then.
        QTRY_VERIFY_WITH_TIMEOUT(!s.window->isVisible(), 5000);
        QCOMPARE(s.boxes.back().kind, std::string("stop"));
        QCOMPARE(s.boxes.back().text, std::string(texts::kLinkLostWhileWriting));
    }

    // Ports appear and vanish as devices are plugged in and pulled, through the same
    // enumeration as a real device: a link in a folder, as udev's /dev/serial/by-id holds them.
    void portListFollowsDevices()
    {
        TempDir ports;
        // Set before the session, whose constructor already enumerates the ports.
        setenv("KELMO_ISP_PORT_DIRS", ports.Path().c_str(), 1);
        Session s;
        // Plays the device that is plugged in and pulled. It runs all the time; only the link to
        // it in the folder comes and goes.
        EmulatorHarness second;
        auto* list = s.Get<QComboBox>(IDC_COM_PORT);
        const std::string plugged = ports.Path() + "/usb-Scanner_A-if00";
        // Looks for part of a row, as a row may hold a name, two spaces and then the path.
        const auto shown = [&](const std::string& device) {
            for (int i = 0; i < list->count(); ++i)
                if (list->itemText(i).toStdString().find(device) != std::string::npos)
                    return true;
            return false;
        };

        // Plugged in after the dialog started: it shows up, named.
        QVERIFY(!shown(plugged));
        QVERIFY(symlink(second.Path().c_str(), plugged.c_str()) == 0);
        // Nothing tells the dialog about the new link, so its own refresh has to find it within
        // the time allowed.
        QTRY_VERIFY_WITH_TIMEOUT(shown("usb-Scanner_A-if00  " + plugged), 5000);

        // Chosen, then pulled: the list drops it and the steps after the first close again.
        s.ChoosePort(plugged);
        s.ChooseKind(0);
        QVERIFY(s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled());
        // Removes the link alone, which is enough for the port to count as pulled although the
        // emulator behind it still answers.
        std::remove(plugged.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!shown(plugged), 5000);
        QVERIFY(!s.Get<QWidget>(IDC_DATA_KIND)->isEnabled() && !s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled());
        QCOMPARE(s.Message(), texts::Format(texts::kPortWentAway, plugged));
        // The open link must go with its port, or the dialog would hold on to a device that is no
        // longer in the list.
        QVERIFY(!CSerialLink::IsOpen());

        // The kind was cleared with the port: it is chosen again, which arms Open file again.
        QCOMPARE(s.Get<QComboBox>(IDC_DATA_KIND)->currentIndex(), -1);

        // While a worker runs nothing moves under it; the choice stays on its device after.
        s.Prepare(s.dir.Write("update.krn", MakeImage(6000)));
        QVERIFY(s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        // The pause stretches the run, so that it is still going on while the link below appears
        // and the test waits.
        s.dlg.m_nRampPauseMs = 100;
        const int count = list->count();
        s.Click(IDC_UPGRADE);
        QVERIFY(symlink(second.Path().c_str(), plugged.c_str()) == 0);
        // Time for a refresh to do harm if it were not held back; the row count must be the same
        // afterwards.
        QTest::qWait(1500);
        QCOMPARE(list->count(), count);
        QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kSuccess), 20000);
        // The device that was passed over during the run is not forgotten: with three rows before,
        // there are four now.
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), count + 1, 5000);
        // A new row can move the others, so the choice is checked by device and not by row, both
        // in the list and in the dialog's own port number.
        QCOMPARE(list->currentText().toStdString(), s.emulator.Path());
        QCOMPARE(PortDevicePath(s.dlg.m_nComPort), s.emulator.Path());
        // The variable outlives the session, and later tests would go on looking in this folder.
        unsetenv("KELMO_ISP_PORT_DIRS");
    }

    // A USB serial adapter without a port comes after the ports; chosen, it says why and what
    // to do, and nothing opens or arms.
    void adapterWithoutAPortIsSaidAndNeverOpened()
    {
        TempDir sysfs;
        // A USB device as sysfs lays it out: a folder for the device and, beside it, one for its
        // interface with :1.0 added. No serial port is listed under the interface, which is the
        // case being tested.
        const std::string device = sysfs.Path() + "/bus/usb/devices/1-4", interface = device + ":1.0";
        QVERIFY(std::system(("mkdir -p " + device + " " + interface).c_str()) == 0);
        // The stream is a temporary, so the file is written and closed when the statement ends,
        // before the session reads it.
        const auto put = [](const std::string& file, const char* text) { std::ofstream(file) << text << "\n"; };
        put(device + "/idVendor", "0403");
        put(device + "/idProduct", "6001");
        put(device + "/product", "FT232R USB UART");
        // In USB, ff marks a vendor-specific interface, so the class alone does not say that it is
        // a serial adapter.
        put(interface + "/bInterfaceClass", "ff");
        put(interface + "/bInterfaceSubClass", "ff");
        setenv("KELMO_ISP_SYSFS", sysfs.Path().c_str(), 1);
        Session s;
        auto* list = s.Get<QComboBox>(IDC_COM_PORT);
        const int ports = static_cast<int>(PortTable().size());
        // The adapter takes the row after the last port: with two ports in rows 0 and 1 it is in
        // row 2, which is the value of ports.
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), ports + 1, 5000);
        QCOMPARE(list->itemText(ports), QString("FT232R USB UART (0403:6001): no port"));

        // The steps are opened with a real port first, so that it shows when choosing the adapter
        // closes them.
        s.ChoosePort(s.emulator.Path());
        s.ChooseKind(0);
        QVERIFY(s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled());
        list->setCurrentIndex(ports);
        QVERIFY(!s.Get<QWidget>(IDC_DATA_KIND)->isEnabled() && !s.Get<QWidget>(IDC_OPEN_FILE)->isEnabled() &&
                !s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        QVERIFY2(s.Message().find("no driver has it: its driver ftdi_sio is not loaded\r\n\r\nload it with `sudo modprobe "
                                  "ftdi_sio`") != std::string::npos,
                 s.Message().c_str());
        QVERIFY(!CSerialLink::IsOpen());
        // Back to 0, so no earlier port stays chosen behind the adapter's row.
        QCOMPARE(s.dlg.m_nComPort, 0);
        QCOMPARE(PortTable().size(), static_cast<std::size_t>(ports));  // never a port to open

        // A real port again: Step 2 opens again.
        s.ChoosePort(s.emulator.Path());
        QVERIFY(s.Get<QWidget>(IDC_DATA_KIND)->isEnabled());
        unsetenv("KELMO_ISP_SYSFS");
    }

    void droppedFileDoesWhatOpenFileDoes()
    {
        Session s;
        const std::string file = s.dir.Write("dropped.krn", MakeImage(6000));
        // Both events keep only a pointer to this data, so it has to live as long as they are in
        // use.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
        const auto drop = [&] {
            // The enter event goes first, as in a real drag, where the window says there whether
            // it will take the drop.
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(s.window, &enter);
            QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(s.window, &event);
        };
        drop();  // Open file is not enabled yet: nothing happens
        QVERIFY(!s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        s.ChoosePort(s.emulator.Path());
        s.ChooseKind(0);
        drop();
        QVERIFY(s.Get<QWidget>(IDC_UPGRADE)->isEnabled());
        // nextFile was left empty, so the path can only have come from the drop.
        QCOMPARE(s.dlg.m_strFilePath, file);
        s.Click(IDC_UPGRADE);
        QTRY_COMPARE_WITH_TIMEOUT(s.Message(), std::string(texts::kSuccess), 20000);
    }

    void smallBoxesShowTheirCaption()
    {
        QMessageBox box(QMessageBox::NoIcon, "KARNO_Upgrade", "  Please open file!  ", QMessageBox::Ok);
        // A message box is sized for its contents, not for its title, which the window system
        // draws; a short text under a longer caption would cut the caption.
        QtDialogHost::WidenForCaption(box);
        box.show();
        // The 100 px come on top of the caption's text width: a caption of 90 px asks for a box of
        // at least 190.
        QVERIFY(box.width() >= QFontMetrics(box.font()).horizontalAdvance(box.windowTitle()) + 100);
    }

    // Gives the test below its rows: it runs once for each, with a new session, and how says which
    // way out is taken.
    void endingDuringProgramming_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Quit") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("close box") << 2;
    }

    void endingDuringProgramming()
    {
        QFETCH(int, how);
        Session s(emu::DeviceConfig{}, emu::LineTiming{115200, 0, 0});
        s.Prepare(s.dir.Write("update.krn", MakeImage(60000)));
        s.Click(IDC_UPGRADE);
        // By the mark of 4 the worker is running and most of the 60000 bytes are still to be
        // written.
        QTRY_VERIFY_WITH_TIMEOUT(s.Get<QProgressBar>(IDC_PROGRESS)->value() >= 4, 10000);
        if (how == 0)
            s.Click(IDOK);
        else if (how == 1)
            QTest::keyClick(s.window, Qt::Key_Escape);
        else
            s.window->close();
        // Checked without waiting: each way out has to stop the worker and hide the window before
        // it returns.
        QVERIFY(s.dlg.m_pWorker == nullptr);
        QVERIFY(!s.window->isVisible());
        // Only Quit ends with IDOK; Escape and the close box both count as cancelling.
        QCOMPARE(s.window->result(), how == 0 ? IDOK : IDCANCEL);
        // An ended run must not look complete to the device, so the emulator may not have seen a
        // finish.
        QVERIFY(!s.emulator.Stop().Stats().finished);
    }
};

// Makes the application object and runs the slots. The include after it is needed because the
// Q_OBJECT class is defined in a .cpp file, where its generated code has to follow it.
QTEST_MAIN(GuiTest)
#include "gui_test.moc"
