#pragma once
// TResourceExport writes one payload item to a file.
//
// Execute() results: 0 written, 1 no item of that name and type, 2 the item
// cannot be loaded (its index entry points outside the file or its checksum
// does not match), 4 the target exists and Overwrite is off. The matching
// signal is emitted before Execute returns. Failures of the file itself
// (folder missing, target read-only, disk full) throw ExportError.
//
// The file is written through a temporary file in the target's folder and
// renamed over the target, so a failed write leaves an existing file as it
// was. A target without any write permission bit counts as read-only even
// for root, as a read-only file does for every user elsewhere.

#include "installer/payload.h"

#include <QObject>
#include <QString>

#include <memory>
#include <stdexcept>

namespace installer {

/// A file error while writing an item; what() names the file and the cause.
class ExportError : public std::runtime_error {
public:
    ExportError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
    int error() const { return error_; } ///< errno of the failed step
private:
    int error_;
};

class TResourceExport : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ResourceName READ ResourceName WRITE setResourceName)
    Q_PROPERTY(QString ResourceCategory READ ResourceCategory WRITE setResourceCategory)
    Q_PROPERTY(QString ExportFileName READ ExportFileName WRITE setExportFileName)
    Q_PROPERTY(bool Overwrite READ Overwrite WRITE setOverwrite)

public:
    /// Strings empty, Overwrite off; items come from the program's own
    /// payload unless @p payload is given.
    explicit TResourceExport(QObject* owner = nullptr, std::shared_ptr<const Payload> payload = {});

    QString ResourceName() const { return resourceName_; }
    void setResourceName(const QString& v) { resourceName_ = v; }
    QString ResourceCategory() const { return resourceCategory_; }
    void setResourceCategory(const QString& v) { resourceCategory_ = v; }
    QString ExportFileName() const { return exportFileName_; }
    void setExportFileName(const QString& v) { exportFileName_ = v; }
    bool Overwrite() const { return overwrite_; }
    void setOverwrite(bool v) { overwrite_ = v; }

    /// Mode of the written file; 0 (the default) takes the mode the item
    /// was packed with. Secrets such as private keys are written 0600.
    unsigned fileMode() const { return fileMode_; }
    void setFileMode(unsigned mode) { fileMode_ = mode; }

    const Payload& payload() const { return *payload_; }

    /// Writes the item; see the results above. Throws ExportError.
    int Execute();

signals:
    void OnResourceNotFound(QObject* Sender);
    void OnLoadResourceError(QObject* Sender);
    void OnWriteFileError(QObject* Sender);
    void OnSuccess(QObject* Sender, qint64 BytesWritten);

private:
    std::shared_ptr<const Payload> payload_;
    QString resourceName_;
    QString resourceCategory_;
    QString exportFileName_;
    bool overwrite_ = false;
    unsigned fileMode_ = 0;
};

} // namespace installer
