// libFuzzer target: any input, cut into text elements and parameters, is
// compiled for two tables; the compiler must report an error or build a
// boolean tree, never crash, hang or leak.
//
// Input format: bytes 0x01..0x0d start a parameter element of that kind,
// a 0x00 byte ends a text element; everything else is query text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/query_fixture.h"

using namespace varnel;

namespace {

struct Sink : varnelDatabase {
  void reportError(int kind, const char*, int position) override {
    if (kind != ErrQuerySyntax || position < 0) std::abort();
    reported++;
  }
  int reported = 0;
};

// Storage every parameter kind can point at.
struct Values {
  bool b = false;
  int8_t i1 = 0;
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  float f4 = 0;
  double r8 = 0;
  char chars[8] = "x";
  const char* pointer = "y";
  oid_t ref = 0;
  dbAnyArray refs;
  dbAnyArray* refsPointer = &refs;
  char bytes[16] = {};

  void* address(uint8_t kind) {
    switch (kind) {
      case dbQueryElement::paramBoolean: return &b;
      case dbQueryElement::paramInteger1: return &i1;
      case dbQueryElement::paramInteger2: return &i2;
      case dbQueryElement::paramInteger4: return &i4;
      case dbQueryElement::paramInteger8: return &i8;
      case dbQueryElement::paramFloat4: return &f4;
      case dbQueryElement::paramReal8: return &r8;
      case dbQueryElement::paramString: return chars;
      case dbQueryElement::paramStringPointer: return &pointer;
      case dbQueryElement::paramReference: return &ref;
      case dbQueryElement::paramReferenceArray: return &refs;
      case dbQueryElement::paramReferenceArrayPointer: return &refsPointer;
      default: return bytes;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::Schema schema;
  static Sink sink;
  static dbCompiler compiler(&sink);
  static Values values;

  std::vector<std::string> texts;
  std::vector<uint8_t> layout;  // 0: next text, else a parameter kind
  std::string current;
  auto flush = [&] {
    texts.push_back(current);
    layout.push_back(0);
    current.clear();
  };
  for (size_t i = 0; i < size; i++) {
    uint8_t c = data[i];
    if (c == 0) {
      flush();
    } else if (c <= dbQueryElement::paramBytes) {
      flush();
      layout.push_back(c);
    } else {
      current += static_cast<char>(c);
    }
  }
  flush();

  dbQuery q;
  size_t t = 0;
  for (uint8_t kind : layout) {
    if (kind == 0) {
      q.append(dbQueryElement::elementText, texts[t++].c_str());
    } else {
      dbTableDescriptor* refClass = (kind & 1) ? &schema.all : &schema.buyer;
      q.append(kind, values.address(kind), refClass);
    }
  }
  for (dbTableDescriptor* table : {&schema.all, &schema.contract}) {
    int before = sink.reported;
    bool ok = compiler.compile(table, q);
    if (ok == (sink.reported != before)) std::abort();
    if (ok && q.condition->type != exprBoolean && q.condition->type != exprNone) std::abort();
  }
  return 0;
}
