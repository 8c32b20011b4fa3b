// The installer program. For now a command-line entry over its payload:
//   Installer --list-payload    lists the carried items
//   Installer --check-payload   names the catalogue items the payload lacks

#include "installer/catalogue.h"
#include "installer/payload.h"

#include <QCoreApplication>

#include <cstdio>

using namespace installer;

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
    if (args == QStringList{QStringLiteral("--check-payload")}) {
        const auto missing = missingItems(*payload);
        for (const CatalogueItem& item : missing)
            std::printf("missing\t%s\t%s\n", qPrintable(item.item), qPrintable(item.file));
        std::printf("%zu of %zu catalogue items present\n", catalogueItems().size() - missing.size(),
                    catalogueItems().size());
        return missing.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "usage: Installer --list-payload | --check-payload\n");
    return 2;
}
