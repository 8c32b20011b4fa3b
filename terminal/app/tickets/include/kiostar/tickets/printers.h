#pragma once
// The system's printers as the ticket printing sees them: the list with the
// default, and one print job from PDF bytes. The program uses CUPS
// (libcups, on the server that CUPS_SERVER or the client configuration
// names); tests may put their own in its place.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace kiostar::tickets {

struct PrinterList {
    QStringList names;    ///< in the order the system lists them
    QString defaultName;  ///< empty when there is none
    QString error;        ///< why the list could not be read (then empty)
};

struct PrintResult {
    int jobId = 0;        ///< the job the spooler accepted; 0 on failure
    QString error;
    bool ok() const { return jobId > 0; }
};

class PrinterSystem {
public:
    virtual ~PrinterSystem() = default;
    virtual PrinterList printers() = 0;
    /// Hands @p pdf to @p printer (empty: the system's default) as one job
    /// named @p title. Blocks until the spooler took the document.
    virtual PrintResult printPdf(const QString& printer, const QByteArray& pdf, const QString& title) = 0;
};

std::unique_ptr<PrinterSystem> makeCupsPrinters();

} // namespace kiostar::tickets
