// The "Print Setup" page on the terminal's real parts and a private cupsd:
// the printer list, the configured printer, the enable rule and the Save.

#include "backoffice_fixture.h"

#include "kiostar/tickets/ticket_printing.h"
#include "kiostar/xml_config.h"

#include "kv/test/cupsd.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kiostar;
using namespace kiostar::test;

namespace {

// Creates one QApplication on the first call and keeps it for the whole run; argc and argv are
// static because QApplication holds on to them.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "kiostar_print_setup_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

} // namespace

TEST(PrintSetup, ListsTheQueuesSelectsTheConfiguredOneAndStoresTheChoice)
{
    app();
    // If the private cupsd cannot start, the test is reported as unavailable rather than failed.
    kv::test::CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    cups.applyToThisProcess();
    std::string log;
    // Three queues that print to /dev/null, so the page should list exactly three entries.
    for (const char* q : {"alpha", "bravo", "charlie"})
        ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", q, "-E", "-v", "file:///dev/null", "-m",
                            "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}, &log), 0) << log;
    // Alpha becomes the server's default queue, which is where tickets go at the end once the
    // configured queue is gone.
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-d", "alpha"}, &log), 0) << log;

    BackOffice b;
    QDir().mkpath(b.folder() + "XML");
    // The stored configuration names bravo and has automatic printing off, so the page should open
    // on bravo with the list greyed out.
    ASSERT_TRUE(kv::writeFileAtomic(b.file("XML/Kiostar_cfg.xml"),
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<vendrikalo-configuration>\r\n"
                                    "<ticket auto-print=\"0\"/>\r\n<printer name=\"bravo\"/>\r\n"
                                    "</vendrikalo-configuration>\r\n"));
    ASSERT_TRUE(b.create());
    auto* printers = b.control<QComboBox>("ComboBox_Printers");
    auto* autoPrint = b.control<QCheckBox>("Check_AutomaticallyPrint");
    ASSERT_NE(printers, nullptr);
    EXPECT_FALSE(printers->isEditable());
    ASSERT_EQ(printers->count(), 3);
    EXPECT_EQ(printers->currentText(), "bravo");
    EXPECT_EQ(b.parts->Tickets()->reportPrinter(), "bravo");

    // Greyed out exactly while automatic printing is off.
    EXPECT_FALSE(autoPrint->isChecked());
    EXPECT_FALSE(printers->isEnabled());
    autoPrint->click();
    EXPECT_TRUE(printers->isEnabled());

    // Choosing a queue changes the ticket printer at once, before Save is pressed.
    printers->setCurrentIndex(printers->findText("charlie"));
    EXPECT_EQ(b.parts->Tickets()->reportPrinter(), "charlie");
    b.control<QPushButton>("Button_Save")->click();
    // Reading the file back checks that Save wrote both the queue and the now-ticked checkbox.
    TXMLConfig saved(b.file("XML/Kiostar_cfg.xml"));
    EXPECT_EQ(saved.ReadString("printer", "name", ""), "charlie");
    EXPECT_TRUE(saved.ReadBool("ticket", "auto-print", false));

    // A configured printer that is gone: entry 0, the tickets go to the default.
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-x", "charlie"}, &log), 0) << log;
    // Building the page again rereads the file, which still names charlie, now missing from the
    // server.
    ASSERT_TRUE(b.create());
    // The list is fetched again rather than reusing the pointer from the first build.
    printers = b.control<QComboBox>("ComboBox_Printers");
    EXPECT_EQ(printers->count(), 2);
    EXPECT_EQ(printers->currentIndex(), 0);
    EXPECT_EQ(b.parts->Tickets()->reportPrinter(), "alpha");
}
