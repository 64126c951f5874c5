// Feeds arbitrary bytes to the XML document and walks everything it indexed:
// every element's text, tag name and attributes, plus path and name searches
// taken from the input itself. The first byte chooses the name-case flag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "RbUtility/XmlParseSTL.h"

using RbUtility::CXmlParseSTL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CXmlParseSTL doc;
    if (size > 0 && (data[0] & 1)) doc.SetDocFlags(CXmlParseSTL::kIgnoreCase);
    const bool wellFormed = doc.SetDoc(text);
    if (wellFormed != doc.IsWellFormed() || doc.GetResult().empty()) __builtin_trap();

    // Depth-first walk through the cursor alone; the guard steps in and out once
    // per element at the top.
    size_t visited = 0;
    for (;;) {
        if (doc.FindElem()) {
            ++visited;
            const std::string name = doc.GetTagName();
            if (name.empty()) __builtin_trap();
            doc.GetData();
            doc.GetAttrib(name);
            doc.GetAttrib(text.substr(0, 8));
            doc.SavePos();
            doc.IntoElem();
        } else if (!doc.OutOfElem()) {
            break;
        }
    }
    if (visited > size) __builtin_trap();
    doc.RestorePos();

    const std::string piece = text.substr(size / 2, 24);
    doc.FindElem(piece);
    doc.FindElem("/" + piece);
    {
        RbUtility::XmlScopedStep step(doc);
        doc.FindElem(piece);
    }
    return 0;
}
