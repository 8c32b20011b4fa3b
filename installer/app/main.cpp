// The installer program. For now a command-line entry over its payload:
//   Installer --list-payload    lists the carried items
//   Installer --check-payload   names the catalogue items the payload lacks
//                               and the items whose checksum does not match
// Every other start leads to an install flow, and none runs unless the
// payload checks: a program that lost its payload (for example to a
// packaging step) would otherwise write nothing and report success.

#include "installer/catalogue.h"
#include "installer/payload.h"

#include <QCoreApplication>

#include <cstdio>

using namespace installer;

namespace {

void printCheck(const PayloadCheck& check, FILE* out)
{
    if (!check.error.isEmpty())
        std::fprintf(out, "payload\t%s\n", qPrintable(check.error));
    for (const CatalogueItem& item : check.missing)
        std::fprintf(out, "missing\t%s\t%s\n", qPrintable(item.item), qPrintable(item.file));
    for (const QString& why : check.damaged)
        std::fprintf(out, "damaged\t%s\n", qPrintable(why));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    auto payload = Payload::self();
    if (args == QStringList{QStringLiteral("--list-payload")}) {
        if (!payload->error().isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(payload->error()));
        for (const PayloadItem& item : payload->items())
            std::printf("%s\t%s\t%u\t%llu\t%s\n", qPrintable(item.name), qPrintable(item.type), item.language,
                        static_cast<unsigned long long>(item.size), item.sha256.toHex().constData());
        std::printf("%zu items\n", payload->items().size());
        return payload->error().isEmpty() ? 0 : 1;
    }
    const PayloadCheck check = checkPayload(*payload);
    if (args == QStringList{QStringLiteral("--check-payload")}) {
        printCheck(check, stdout);
        std::printf("%zu of %zu catalogue items present, %lld damaged\n",
                    catalogueItems().size() - check.missing.size(), catalogueItems().size(),
                    static_cast<long long>(check.damaged.size()));
        return check.ok() ? 0 : 1;
    }
    if (!check.ok()) {
        std::fprintf(stderr, "The installer's payload is damaged or incomplete; nothing is installed.\n");
        printCheck(check, stderr);
        return 3;
    }
    std::fprintf(stderr, "usage: Installer --list-payload | --check-payload\n");
    return 2;
}
