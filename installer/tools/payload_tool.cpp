// Build tool for the installer's payload.
//
//   installer-payload standins <folder> [--program <file>]
//       writes a stand-in file for every catalogue item that this project
//       does not build, and <folder>/standins.list naming them; with
//       --program, the ".exe" items are copies of that program.
//   installer-payload pack [--objcopy <program>] <program> <list>...
//       puts the items of the lists into the payload section of <program>.
//
// The deliverables and the root certificate are made elsewhere in the build
// and have lists of their own.

#include "kv/program_info.h"
#include "installer/catalogue.h"
#include "installer/payload.h"

#include "kv/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <zip.h>

#include <cstdio>
#include <string>

using namespace installer;

namespace {

const char kUsage[] = "usage: installer-payload standins <folder> [--program <file>]\n"
                      "       installer-payload pack [--objcopy <program>] <program> <list>...\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

bool writeText(const QString& path, const std::string& text, mode_t mode = 0644)
{
    kv::WriteResult r = kv::writeFileAtomic(QFile::encodeName(path).toStdString(), text, mode);
    if (!r)
        std::fprintf(stderr, "%s\n", r.message.c_str());
    return bool(r);
}

struct Entry {
    std::string name;
    std::string data;
    unsigned mode = 0644; // 0 for a folder
};

bool writeZip(const QString& path, const std::vector<Entry>& entries)
{
    if (entries.empty()) {
        // libzip writes no file for an archive without entries: the end-of-
        // central-directory record alone is a valid empty zip.
        std::string eocd("PK\x05\x06", 4);
        eocd.append(18, '\0');
        return writeText(path, eocd);
    }
    QFile::remove(path);
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    for (const Entry& e : entries) {
        zip_int64_t idx;
        if (e.mode == 0) {
            idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            if (idx >= 0)
                zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (040755u) << 16);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            idx = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
            if (idx < 0 && src)
                zip_source_free(src);
            if (idx >= 0)
                zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (0100000u | e.mode) << 16);
        }
        if (idx < 0) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), zip_strerror(z));
            zip_discard(z);
            return false;
        }
    }
    // Fixed times so that repeated builds give the same bytes.
    for (zip_int64_t i = 0; i < zip_int64_t(entries.size()); ++i)
        zip_file_set_mtime(z, zip_uint64_t(i), 946684800, 0);
    if (zip_close(z) != 0) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), zip_strerror(z));
        zip_discard(z);
        return false;
    }
    return true;
}

std::vector<Entry> zipEntries(const CatalogueItem& item)
{
    const std::string tag = "Stand-in for " + item.item.toStdString() + " " + item.file.toStdString() + "\n";
    if (item.item == QLatin1String("FILE49"))
        return {}; // the one empty archive
    if (item.item == QLatin1String("FILE501")) {
        // The mirror display driver's install script: leaves a marker beside
        // itself and a line in the stand-in log when one is named.
        const std::string script =
            "#!/bin/sh\n"
            "# Stand-in for the mirror display driver's install script.\n"
            "dir=$(dirname \"$0\")\n"
            "echo \"installed $(date +%s)\" >> \"$dir/Install.bat.done\"\n"
            "if [ -n \"$KV_STANDIN_LOG\" ]; then\n"
            "  printf '{\"name\":\"Install.bat\",\"cwd\":\"%s\"}\\n' \"$(pwd)\" >> \"$KV_STANDIN_LOG\"\n"
            "fi\n"
            "exit 0\n";
        return {{"Install.bat", script, 0755}, {"Driver/", "", 0}, {"Driver/mirror.inf", tag, 0644},
                {"Driver/x64/mirror.sys", tag, 0644}};
    }
    return {{"readme.txt", tag, 0644}, {"Images/", "", 0}, {"Images/back.bmp", tag, 0644},
            {"Images/Buttons/ok.bmp", tag, 0644}};
}

int standins(const QString& folder, const QString& program)
{
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    std::string programBytes;
    if (!program.isEmpty() && !kv::readFile(QFile::encodeName(program).toStdString(), programBytes)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(program));
        return 1;
    }
    std::string list = "# Stand-in payload items, written by installer-payload standins\n";
    for (const CatalogueItem& item : catalogueItems()) {
        bool built = false;
        for (const Deliverable& d : deliverables())
            built = built || d.item == item.item;
        if (built || certificateItems().contains(item.item))
            continue;
        const QString path = folder + u'/' + item.item;
        const QString lower = item.file.toLower();
        bool ok;
        if (lower.endsWith(QLatin1String(".zip"))) {
            ok = writeZip(path, zipEntries(item));
        } else if (lower.endsWith(QLatin1String(".exe")) && !programBytes.empty()) {
            ok = writeText(path, programBytes, 0755);
        } else {
            const std::string text = "Stand-in for " + item.item.toStdString() + " " + item.file.toStdString() + "\n";
            ok = writeText(path, text, lower.endsWith(QLatin1String(".exe")) ? 0755 : 0644);
        }
        if (!ok)
            return 1;
        list += item.item.toStdString() + "\tEXECUTABLE\t1033\t" + QFile::encodeName(path).toStdString() + "\n";
    }
    return writeText(folder + QStringLiteral("/standins.list"), list) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "installer-payload", kUsage))
        return 0;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QLatin1String("standins")) {
        QString program;
        if (args.size() == 4 && args[2] == QLatin1String("--program"))
            program = args[3];
        else if (args.size() != 2)
            return usage();
        return standins(args[1], program);
    }
    if (args.size() >= 2 && args[0] == QLatin1String("pack")) {
        QStringList rest = args.mid(1);
        QString objcopy = QStringLiteral("objcopy");
        if (rest.size() >= 2 && rest[0] == QLatin1String("--objcopy")) {
            objcopy = rest[1];
            rest = rest.mid(2);
        }
        if (rest.isEmpty())
            return usage();
        std::vector<PackItem> items;
        for (const QString& list : rest.mid(1)) {
            QString error;
            if (!readPackList(list, items, &error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
        }
        const QString error = packPayload(rest[0], items, objcopy);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    return usage();
}
