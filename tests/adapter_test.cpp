// USB serial adapters that have no port: found in a sysfs tree laid out as the kernel lays it,
// and named with why and what to do; Windows' problem codes told apart by a table.
#include "link/Adapters.h"
#include "res/Language.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, so a caller can name an attribute deep in an empty tree.
// The text gets a newline at its end, as sysfs attributes have, so the code under test must trim
// it: "A10K1234\n" on disk has to come back as the serial "A10K1234".
void Put(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the tree is read.
    std::ofstream(file) << text << "\n";
}

// A sysfs tree: /bus/usb/devices with a device, one interface, and /module for loaded drivers.
struct FakeSysfs {
    TempDir dir;
    fs::path Devices() const { return fs::path(dir.Path()) / "bus/usb/devices"; }

    // Every device gets the same serial number, which the sysfs case table and the JSON test both
    // expect back.
    void Device(const std::string& name, const char* vid, const char* pid, const std::string& product)
    {
        Put(Devices() / name / "idVendor", vid);
        Put(Devices() / name / "idProduct", pid);
        Put(Devices() / name / "product", product);
        Put(Devices() / name / "serial", "A10K1234");
    }
    // tty: "" none, "ttyUSB0" as a usb-serial driver makes it, "tty/ttyACM0" as cdc_acm does.
    void Interface(const std::string& name, const char* cls, const char* subclass, const std::string& driver,
                   const std::string& tty = "")
    {
        // An interface is a sibling of its device, not a child, and belongs to it by name alone:
        // "1-1.3:1.0" is an interface of the device "1-1.3". A test must give both calls matching
        // names.
        const fs::path at = Devices() / name;
        Put(at / "bInterfaceClass", cls);
        Put(at / "bInterfaceSubClass", subclass);
        // The link's target is never created, so it dangles: the driver's name can be had only
        // from the last part of the link's text. The folder that holds the link already exists,
        // made by the Put calls above.
        if (!driver.empty())
            fs::create_directory_symlink("../../../bus/usb/drivers/" + driver, at / "driver");
        // Only an empty folder is made: its name and place are what tell that the interface has a
        // port.
        if (!tty.empty())
            fs::create_directories(at / tty);
    }
    void Loaded(const std::string& module) { fs::create_directories(fs::path(dir.Path()) / "module" / module); }

    // Looks at this tree alone by naming it in the environment for the length of one call. The
    // variable belongs to the whole process, so it is removed before returning, or a later direct
    // call of FindPortlessAdapters would read this tree too.
    std::vector<PortlessAdapter> Find() const
    {
        setenv("KELMO_ISP_SYSFS", dir.Path().c_str(), 1);
        auto found = FindPortlessAdapters();
        unsetenv("KELMO_ISP_SYSFS");
        return found;
    }
};

}  // namespace

TEST(PortlessAdapters, FoundInSysfsWithWhyAndWhatToDo)
{
    struct Case {
        const char* name;
        const char *vid, *pid, *cls, *subclass;
        std::string driver, tty;
        bool loaded;
        std::string problem;  // empty: not listed (a port, or no serial bridge)
        std::string says;     // in the reason or the advice
    };
    // The driver link decides first. None, with the module not loaded, is "no_driver"; none with
    // ftdi_sio loaded is "driver_not_matched"; a link to usbfs or to a driver other than the
    // bridge's own is "taken". With its own driver bound an adapter is not listed, even before its
    // tty folder exists, as the CP210x row shows.
    const Case cases[] = {
        {"FTDI, its driver not loaded", "0403", "6001", "ff", "ff", "", "", false, "no_driver", "sudo modprobe ftdi_sio"},
        {"FTDI, its driver loaded but not bound", "0403", "6015", "ff", "ff", "", "", true, "driver_not_matched",
         "ftdi_sio does not know the id 0403:6015"},
        {"FTDI held through usbfs", "0403", "6001", "ff", "ff", "usbfs", "", true, "taken", "through usbfs"},
        {"CH340 bound to another driver", "1a86", "7523", "ff", "01", "usb-storage", "", true, "taken",
         "the driver usb-storage has taken it, not ch341"},
        {"FTDI with its port", "0403", "6001", "ff", "ff", "ftdi_sio", "ttyUSB0", true, "", ""},
        {"CP210x whose port is being made", "10c4", "ea60", "ff", "00", "cp210x", "", true, "", ""},
        {"CDC ACM's modem interface without a driver", "2e8a", "000a", "02", "02", "", "", false, "no_driver", "cdc_acm"},
        {"CDC ACM with its port", "2e8a", "000a", "02", "02", "cdc_acm", "tty/ttyACM0", true, "", ""},
        {"CDC ACM's data interface", "2e8a", "000a", "0a", "00", "", "", false, "", ""},
        {"a mouse", "046d", "c077", "03", "01", "", "", false, "", ""},
        {"PL2303 without its driver", "067b", "2303", "ff", "00", "", "", false, "no_driver", "pl2303"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row, so that the count of one adapter below cannot include a device
        // of an earlier row.
        FakeSysfs sysfs;
        // The product name carries an escape character, as a device may report any bytes; the last
        // check of the loop looks for it in the printed line.
        sysfs.Device("1-1.3", c.vid, c.pid, "Scanner cable \x1b]2;x");
        sysfs.Interface("1-1.3:1.0", c.cls, c.subclass, c.driver, c.tty);
        // The module folder is made for a bound driver, as for "usb-storage". No such folder is
        // made for usbfs, though its row says loaded.
        if (c.loaded && !c.driver.empty() && c.driver != "usbfs")
            sysfs.Loaded(c.driver);
        // This row has no driver link, so its driver field is empty and the condition above makes
        // nothing; the loaded module has to be named here.
        if (c.loaded && std::string(c.problem) == "driver_not_matched")
            sysfs.Loaded("ftdi_sio");
        const auto found = sysfs.Find();
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        if (c.problem.empty()) {
            EXPECT_TRUE(found.empty()) << found.front().Line();
            continue;
        }
        // Must end the test rather than go on, since front() of an empty list is undefined.
        ASSERT_EQ(found.size(), 1u);
        const PortlessAdapter& a = found.front();
        EXPECT_EQ(a.problem, c.problem);
        EXPECT_EQ(a.UsbId(), std::string(c.vid) + ":" + c.pid);
        EXPECT_EQ(a.location, "1-1.3");
        EXPECT_EQ(a.serial, "A10K1234");
        // Reason and advice are joined so that a row may quote from either one.
        EXPECT_NE((a.reason + " " + a.advice).find(c.says), std::string::npos) << a.Line();
        EXPECT_EQ(a.Line().find('\x1b'), std::string::npos) << "a device's words are shown, not obeyed";
    }
}

TEST(PortlessAdapters, NoneListedWhenOnlyEmulatorsAre)
{
    FakeSysfs sysfs;
    sysfs.Device("1-2", "0403", "6001", "FT232R USB UART");
    sysfs.Interface("1-2:1.0", "ff", "ff", "");
    // Turns off the search of this machine's ports. The direct call then finds nothing, while
    // Find, which also names a tree, still gets its one adapter.
    setenv("KELMO_ISP_SYSTEM_PORTS", "0", 1);
    EXPECT_TRUE(FindPortlessAdapters().empty());
    EXPECT_EQ(sysfs.Find().size(), 1u) << "a sysfs tree named for a test is read all the same";
    unsetenv("KELMO_ISP_SYSTEM_PORTS");
}

TEST(PortlessAdapters, SaidInTheUsersLanguage)
{
    FakeSysfs sysfs;
    sysfs.Device("1-2", "0403", "6001", "FT232R USB UART");
    sysfs.Interface("1-2:1.0", "ff", "ff", "");
    // Found before the language is chosen, so the German below shows that translation happens when
    // Line() is called and that the stored reason stays English.
    const auto found = sysfs.Find();
    ASSERT_EQ(found.size(), 1u);
    lang::Use("de");
    EXPECT_EQ(found[0].Line(),
              "FT232R USB UART (0403:6001): kein Anschluss: kein Treiber hat es übernommen: sein Treiber ftdi_sio ist nicht "
              "geladen: laden Sie ihn mit `sudo modprobe ftdi_sio` und stecken Sie den Adapter neu ein");
    EXPECT_NE(lang::Tr(found[0].Message()).find("\r\n\r\nkein Treiber hat es übernommen"), std::string::npos)
        << lang::Tr(found[0].Message());
    // Back to the default language, which is shared by the whole process, before the stored reason
    // is compared.
    lang::Use("");
    EXPECT_EQ(found[0].reason, "no driver has it: its driver ftdi_sio is not loaded") << "what scripts read stays English";
}

TEST(PortlessAdapters, WindowsProblemCodesToldApart)
{
    struct Case {
        const char* hardwareId;
        unsigned code;
        const char* bridge;
        const char* problem;
        const char* says;
    };
    // Codes 28 and 1 both give "no_driver" and differ in the advice, which depends on the bridge.
    // Codes 10, 52 and 39 share "driver_failed", again with texts of their own. Code 45 falls to
    // the general "problem", whose text carries the number. The last id is in small letters:
    // matching ignores case.
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", 28, "FTDI", "no_driver", "install the FTDI VCP driver"},
        {"USB\\VID_1A86&PID_7523&REV_0264", 1, "CH34x", "no_driver", "WCH CH341SER"},
        {"USB\\VID_10C4&PID_EA60&REV_0100", 22, "CP210x", "disabled", "Device Manager"},
        {"USB\\VID_067B&PID_2303&REV_0300", 10, "PL2303", "driver_failed", "another USB port"},
        {"USB\\VID_067B&PID_23A3&REV_0300", 52, "PL2303", "driver_failed", "a signed one"},
        {"USB\\VID_0403&PID_6015&MI_00", 39, "FTDI", "driver_failed", "cannot load its driver (code 39)"},
        {"usb\\vid_10c4&pid_ea60", 45, "CP210x", "problem", "code 45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareId);
        std::uint16_t vid = 0, pid = 0;
        ASSERT_TRUE(UsbIdOfHardwareId(c.hardwareId, vid, pid));
        // A hardware ID of this form gives no interface class, so -1 is passed for class and
        // subclass and the bridge must be known by its vendor and product alone.
        const SerialBridge* bridge = KnownBridge(vid, pid, -1, -1);
        ASSERT_NE(bridge, nullptr);
        EXPECT_STREQ(bridge->name, c.bridge);
        PortlessAdapter a;
        ClassifyWindows(*bridge, c.code, a);
        EXPECT_EQ(a.problem, c.problem);
        EXPECT_EQ(a.code, c.code);
        EXPECT_NE((a.reason + " " + a.advice).find(c.says), std::string::npos) << a.reason << ": " << a.advice;
    }
    std::uint16_t vid = 0, pid = 0;
    // Near misses: another bus, a USB name without numbers, a vendor number cut short, and an ID
    // with both numbers but the wrong prefix.
    for (const char* notUsb : {"PCI\\VEN_8086&DEV_A36D", "USB\\ROOT_HUB30", "USB\\VID_04", "HID\\VID_046D&PID_C077"})
        EXPECT_FALSE(UsbIdOfHardwareId(notUsb, vid, pid)) << notUsb;
    EXPECT_EQ(KnownBridge(0x046d, 0xc077, -1, -1), nullptr);
    // Class 2 with subclass 2 is enough to name the bridge, the same pair the sysfs rows write as
    // "02".
    EXPECT_STREQ(KnownBridge(0x2e8a, 0x000a, 2, 2)->name, "CDC ACM");
}

TEST(PortlessAdapters, PortsNamesThemAfterThePortsAndInItsJson)
{
    FakeSysfs sysfs;
    sysfs.Device("3-4", "0403", "6001", "FT232R USB UART");
    sysfs.Interface("3-4:1.0", "ff", "ff", "usbfs");
    // The settings stand before the command in the shell's line, so they reach only the program
    // started. /dev/null serves as the one listed port.
    const std::string env = "KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_EXTRA_PORTS=/dev/null KELMO_ISP_SYSFS=" + sysfs.dir.Path() + " ";
    // Returns what the program writes to stdout; its stderr is not captured. If popen fails the
    // result is empty and the checks that follow fail.
    const auto run = [&](const std::string& args) {
        std::string out;
        if (std::FILE* p = popen((env + KELMO_FLASH_PATH " " + args).c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
                out.append(buffer, n);
            pclose(p);
        }
        return out;
    };
    const std::string plain = run("ports");
    // rfind with position 0 tests for a prefix: the port's line has to open the output.
    EXPECT_EQ(plain.rfind("/dev/null\t", 0), 0u) << "the ports first, so that line n is still port n:\n" << plain;
    // An adapter has "-" where a port has its path, so it cannot be mistaken for one; the newline
    // before it shows that another line came first.
    EXPECT_NE(plain.find("\n-\tFT232R USB UART (0403:6001): no port: a program has taken it through usbfs: close the program"),
              std::string::npos)
        << plain;
    const std::string json = run("ports --json");
    EXPECT_NE(json.find("{\"port\":null,\"description\":\"FT232R USB UART\",\"usb_id\":\"0403:6001\",\"serial\":\"A10K1234\","
                        "\"location\":\"3-4\",\"bridge\":\"FTDI\",\"problem\":\"taken\",\"reason\":\"a program has taken it "
                        "through usbfs\""),
              std::string::npos)
        << json;
    EXPECT_EQ(run("ports --json --lang de"), json) << "JSON never changes with the language";
    EXPECT_NE(run("ports --lang fr").find("(0403:6001) : pas de port: un programme l'a accaparé via usbfs"), std::string::npos);
}
