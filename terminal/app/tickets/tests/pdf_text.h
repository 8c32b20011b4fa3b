#pragma once
// The text of a PDF as pdftotext -layout reads it, and its page count.

#include "kv/test/support.h"

#include <QByteArray>

#include <fstream>
#include <string>

namespace kiostar::test {

inline std::string pdfText(const QByteArray& pdf, int* pages = nullptr)
{
    kv::test::TempDir dir("kv-pdf");
    const std::string file = dir.file("t.pdf");
    std::ofstream(file, std::ios::binary).write(pdf.constData(), pdf.size());
    std::string text;
    if (kv::test::runCommand({"pdftotext", "-layout", file, "-"}, &text) != 0)
        return "pdftotext failed: " + text;
    if (pages) {
        std::string info;
        kv::test::runCommand({"pdfinfo", file}, &info);
        const auto at = info.find("Pages:");
        *pages = at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
    }
    return text;
}

} // namespace kiostar::test
