// Hand-built class descriptors for compiling queries without a database,
// an error sink that keeps positions, and a printer for compiled trees.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "varnel/class.h"
#include "varnel/database.h"
#include "query/expr.h"
#include "varnel/query.h"

namespace varnel::test {

struct SyntaxError {
  int kind;
  std::string message;
  int position;
};

// Records query syntax errors with their positions; other kinds keep the
// standard behaviour.
class SyntaxRecorder : public varnelDatabase {
 public:
  void reportError(int kind, const char* message, int argument) override;
  std::vector<SyntaxError> errors;
};

// Descriptor graph of a small schema:
//   rBuyer:    b_name string, b_money int4, b_passwd string, b_email string,
//              contracts array of references to rContract
//   rProduct:  p_name string, p_price int4, p_material string,
//              p_color string, p_weight float4, contracts (as rBuyer)
//   rContract: c_delivery {stamp int4, year() int4 method, day() string method},
//              c_quantity int4, c_id int4, c_price int8,
//              product reference to rProduct, buyer reference to rBuyer
//   rAll:      one field of every kind: flag bool, i1, i2, i4, i8, f4, r8,
//              s string, self reference to rAll, buyer reference to rBuyer,
//              nums array of int4, names array of string, flags array of bool,
//              reals array of real8, selves array of references to rAll,
//              points array of {x int4, y int4}, raw bytes[16], raw2 bytes[8],
//              pos {x int4, y int4, inner {z int8, w string}},
//              score() real8 method, owner() reference method
struct Schema {
  dbTableDescriptor buyer, product, contract, all;
  Schema();
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  dbFieldDescriptor* find(dbTableDescriptor& table, const char* name);

 private:
  std::vector<dbFieldDescriptor*> owned;
  dbFieldDescriptor* field(const char* name, int type, uint32_t offset, uint32_t size);
  dbFieldDescriptor* method(const char* name, int resultType);
  dbFieldDescriptor* array(const char* name, uint32_t offset, dbFieldDescriptor* element);
  dbFieldDescriptor* structure(const char* name, std::initializer_list<dbFieldDescriptor*> components);
  static dbFieldDescriptor* ring(std::initializer_list<dbFieldDescriptor*> fields);
  static void setTable(dbTableDescriptor& table, const char* name, std::initializer_list<dbFieldDescriptor*> fields);
};

// "IntGe(OwnInteger8:c_price,90000)"-style text of a tree; literals print
// as 5, 2.5r, 'abc'; index variables as i<slot>; EXISTS as Exists<slot>(...);
// bytes comparisons carry their byte count as #n.
std::string dump(const dbExprNode* node);
const char* opName(unsigned code);

// Text of the sort keys ("c_price desc, c_id") and follow fields.
std::string dumpSortKeys(const dbQuery& q);
std::string dumpFollowFields(const dbQuery& q);

// A schema, a recording database and a compiler reporting to it.
struct CompilerHarness {
  Schema schema;
  SyntaxRecorder db;
  dbCompiler compiler{&db};

  bool compile(dbTableDescriptor& table, dbQuery& q) {
    db.errors.clear();
    return compiler.compile(&table, q);
  }
  // The tree of a text-only query, or "error: <message> @<position>".
  std::string tree(dbTableDescriptor& table, const char* text) {
    dbQuery q(text);
    if (!compile(table, q)) return failure();
    return dump(q.condition);
  }
  std::string failure() const {
    if (db.errors.empty()) return "error: (none reported)";
    return "error: " + db.errors.back().message + " @" + std::to_string(db.errors.back().position);
  }
};

}  // namespace varnel::test
