// Record images: storing objects, fetching them back in place, change
// marking, repacking around one array, and moving fetched pointers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/every_kind.h"
#include "schema/schema_support.h"
#include "varnel/class.h"
#include "varnel/short_names.h"
#include "schema/fetch_plan.h"
#include "schema/record_image.h"
#include "storage/table_definition.h"
#include "platform/assert.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::fieldByPath;
using test::layoutOnly;

// Smallest class that can be referenced; the reference fields and reference arrays below point to
// it, and the stored images keep only their ids.
struct Peer {
  int32_t id = 0;
  TYPE_DESCRIPTOR(FIELD(id));
};
// Registered in the layout-only database, so its descriptor exists without any database file being
// opened.
REGISTER_IN(Peer, test::layoutOnly());

// Holds only fixed-size members: every scalar kind, one reference, a five-byte character array and
// a method. Its image therefore has no varying part.
struct Scalars : test::EveryScalarKind {
  dbReference<Peer> ref;
  char raw[5] = {};
  // Adds the four integer widths. The test calls it through its method descriptor against the
  // stored image, not on a live object.
  int64_t total() const { return i1 + i2 + i4 + i8; }
  // METHOD(total) is described last. The test reaches it as the first column's siblingPrev, so the
  // test depends on that order.
  TYPE_DESCRIPTOR(EVERY_SCALAR_KIND(0), FIELD(ref), FIELD(raw), METHOD(total));
};

// A structure with a string, used both as a nested field (Deep::head) and as an array element type
// (Deep::tags). Its label therefore lives in varying data at two depths.
struct Tagged {
  int32_t code = 0;
  const char* label = "";
  TYPE_DESCRIPTOR(FIELD(code), FIELD(label));
};

// Varying data at every depth: strings, arrays of scalars, of references, of
// strings and of structures holding strings and arrays.
struct Deep {
  const char* title = "";
  dbArray<int64_t> longs;
  dbArray<const char*> words;
  Tagged head;
  dbArray<Tagged> tags;
  dbArray<dbReference<Peer>> peers;
  TYPE_DESCRIPTOR(FIELD(title), FIELD(longs), FIELD(words), FIELD(head), FIELD(tags), RELATION(peers, "back"));
};

// A five-byte string is followed by a reference array, so the reference block has to be aligned up
// after an odd-length string.
struct StringThenRefs {
  const char* s = "";
  dbArray<dbReference<Peer>> refs;
  TYPE_DESCRIPTOR(FIELD(s), FIELD(refs));
};

struct KeyedPair {
  int32_t x = 0;
  const char* label = "";
  // Only x is indexed. When the structure is nested as Keys::tag, a changed label is never marked,
  // while a changed x is marked as "tag.x".
  TYPE_DESCRIPTOR(KEY(x, IndexHash), FIELD(label));
};

struct Keys {
  int32_t k = 0;
  double r = 0;
  const char* s = "";
  char raw[3] = {};
  KeyedPair tag;
  int32_t plain = 0;
  // One indexed field per kind of comparison: integer, real, string, raw bytes and a nested
  // structure. plain is the single unindexed field, which change marking must ignore.
  TYPE_DESCRIPTOR(KEY(k, IndexHash), KEY(r, IndexTree), KEY(s, IndexHash), KEY(raw, IndexTree),
                  KEY(tag, IndexHash | IndexTree), FIELD(plain));
};

struct Stamp {
  int32_t stamp = 0;
  int32_t doubled() const { return 2 * stamp; }
  // Stamp nests into Contract as c_delivery. The fetch plan copies it as part of the first block.
  TYPE_DESCRIPTOR(FIELD(stamp), METHOD(doubled));
};

// The image packs c_price right after c_quantity; the object aligns it to
// 8, leaving 4 bytes that are not a field.
struct Contract {
  int32_t c_id = 0;
  Stamp c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<Peer> product;
  dbReference<Peer> buyer;
  // Declaration order equals image order. The image packs all six fields without the object's
  // padding before c_price, so a single copy of the whole record cannot serve.
  TYPE_DESCRIPTOR(FIELD(c_id), FIELD(c_delivery), FIELD(c_quantity), FIELD(c_price), FIELD(product),
                  FIELD(buyer));
};

template <class T>
struct Table {
  // Describes T as a table named "T" in the layout-only database from T's size and its describer.
  // The descriptor is never bound to a file.
  Table() : table("T", layoutOnly(), sizeof(T), &dbDescribeClass<T>) {}
  dbTableDescriptor table;
  // The column descriptors form a ring. firstColumn is its entry point, and
  // firstColumn->siblingPrev is the member described last.
  dbFieldDescriptor* ring() { return table.firstColumn; }
  // Stores the object into a fresh 16-byte aligned image.
  std::vector<char>& store(const T& object) {
    // The total image size, meaning the fixed part plus every string and array block with its
    // alignment. The exact bytes written must equal this value.
    uint32_t size = recordImageSize(ring(), &object, table.fixedSize);
    // Allocates 16 spare bytes for alignment. The whole buffer is filled with 0x5a, so any write
    // past the computed size leaves a visible trace in the last byte.
    buffer.assign(size + 16, '\x5a');
    // Rounds the start up to the next multiple of 16. For example, a buffer at address ≡ 5 (mod
    // 16) is shifted by 11, and an aligned buffer is shifted by (16 - 0) % 16 = 0. At most 15
    // bytes are skipped, so image + size stays inside the buffer.
    image = buffer.data() + (16 - reinterpret_cast<uintptr_t>(buffer.data()) % 16) % 16;
    // Zeroes the header bytes so they never keep the 0x5a fill. The whole-image comparisons in the
    // round-trip tests include these bytes.
    std::memset(image, 0, sizeof(dbRecordHeader));
    // storeRecord returns the offset just past the last byte it wrote. The tests hold this against
    // the computed size.
    end = storeRecord(ring(), image, &object, table.fixedSize);
    this->size = size;
    return buffer;
  }
  // Reads the (offs, size) pair stored in the fixed part at the field's offset. offs counts from
  // the image start, and size counts elements, with the NUL counted for strings.
  const dbVarying& varying(const char* path) {
    return *reinterpret_cast<const dbVarying*>(image + fieldByPath(table, path)->recordOffset);
  }
  // Owns the bytes. A second store reallocates the buffer, which invalidates image and every
  // pointer fetched from the earlier image.
  std::vector<char> buffer;
  char* image = nullptr;
  // size is the computed size and end is what storeRecord reported. They are kept apart so the
  // tests can compare them.
  uint32_t size = 0;
  uint32_t end = 0;
};

// Every scalar kind with a value that shows a wrong width or sign.
Scalars sampleScalars() {
  Scalars in;
  in.flag = true;
  in.i1 = -5;
  in.i2 = -300;
  in.i4 = 70000;
  in.i8 = -(int64_t(1) << 40);
  in.f4 = 1.5f;
  in.r8 = -2.25;
  in.ref = 8200;
  // Five bytes, including an embedded NUL and a high byte. The array must travel by its length,
  // not as a C string.
  std::memcpy(in.raw, "a\0b\xff", 5);
  return in;
}

TEST(RecordImage, ScalarsOnlyTakeExactlyTheFixedPartAndRoundTrip) {
  Table<Scalars> t;
  Scalars in = sampleScalars();
  t.store(in);
  // Without strings or arrays, the size computation and the store both stop exactly at the fixed
  // part.
  EXPECT_EQ(t.size, t.table.fixedSize);
  EXPECT_EQ(t.end, t.table.fixedSize);
  int32_t stored;
  // The stored value is read raw at the field's offset, which shows that an image holds the
  // integer in native form at its recordOffset.
  std::memcpy(&stored, t.image + fieldByPath(t.table, "i4")->recordOffset, 4);
  EXPECT_EQ(stored, 70000);

  Scalars out;
  fetchRecord(t.ring(), &out, t.image);
  EXPECT_EQ(out.flag, true);
  EXPECT_EQ(out.i1, -5);
  EXPECT_EQ(out.i2, -300);
  EXPECT_EQ(out.i4, 70000);
  EXPECT_EQ(out.i8, in.i8);
  EXPECT_EQ(out.f4, 1.5f);
  EXPECT_EQ(out.r8, -2.25);
  EXPECT_EQ(out.ref.getOid(), 8200u);
  EXPECT_EQ(0, std::memcmp(out.raw, in.raw, 5));

  // The method runs on a temporary object fetched from the image.
  dbFieldDescriptor* total = t.ring()->siblingPrev;
  int64_t result = 0;
  // callOn takes the record image and a pointer to the result. A wrong result here would mean the
  // temporary object was not fetched correctly from the image.
  total->method->callOn(t.image, &result);
  EXPECT_EQ(result, in.i1 + in.i2 + in.i4 + in.i8);
}

TEST(RecordImage, NestedVaryingDataRoundTripsAndSizesAgree) {
  Table<Deep> t;
  Deep in;
  in.title = "deep title";
  int64_t longs[] = {1, -2, int64_t(1) << 50};
  in.longs = dbArray<int64_t>(longs, 3);
  const char* words[] = {"alpha", "", "gamma"};
  in.words = dbArray<const char*>(words, 3);
  in.head = {7, "head"};
  Tagged tags[] = {{1, "one"}, {2, ""}, {3, "three!"}};
  in.tags = dbArray<Tagged>(tags, 3);
  dbReference<Peer> peers[] = {9000, 9001};
  in.peers = dbArray<dbReference<Peer>>(peers, 2);
  t.store(in);
  // The size computation and the store must agree to the byte. The fill byte at the buffer's end
  // confirms that nothing overran.
  EXPECT_EQ(t.end, t.size);
  EXPECT_EQ(t.buffer.back(), '\x5a') << "nothing written past the computed size";

  // The element block of int64s is aligned to 8 from the image start.
  EXPECT_EQ(t.varying("longs").offs % 8, 0);
  EXPECT_EQ(t.varying("longs").size, 3u);
  // Strings count their NUL: "deep title" has 10 characters, so its size is 11.
  EXPECT_EQ(t.varying("title").size, std::strlen("deep title") + 1);

  Deep out;
  fetchRecord(t.ring(), &out, t.image);
  EXPECT_STREQ(out.title, "deep title");
  ASSERT_EQ(out.longs.length(), 3u);
  EXPECT_EQ(out.longs[2], int64_t(1) << 50);
  // The fetched array aliases the image itself. It stays valid only while t.buffer is neither
  // reassigned nor destroyed.
  EXPECT_EQ(out.longs.base(), t.image + t.varying("longs").offs) << "matching layout: shared in place";
  EXPECT_EQ(out.longs.ownedCount(), 0u);
  ASSERT_EQ(out.words.length(), 3u);
  EXPECT_STREQ(out.words[0], "alpha");
  EXPECT_STREQ(out.words[1], "");
  EXPECT_STREQ(out.words[2], "gamma");
  EXPECT_EQ(out.words.ownedCount(), 3u) << "string elements need array objects of their own";
  EXPECT_EQ(out.head.code, 7);
  EXPECT_STREQ(out.head.label, "head");
  ASSERT_EQ(out.tags.length(), 3u);
  EXPECT_EQ(out.tags[2].code, 3);
  EXPECT_STREQ(out.tags[2].label, "three!");
  EXPECT_STREQ(out.tags[1].label, "");
  for (uint32_t i = 0; i < 3; i++) {
    // Each element's label must lie strictly inside the image. None of them is copied out to the
    // heap.
    EXPECT_GT(out.tags[i].label, t.image);
    EXPECT_LT(out.tags[i].label, t.image + t.size) << "fetched strings point into the image";
  }
  ASSERT_EQ(out.peers.length(), 2u);
  EXPECT_EQ(out.peers[1].getOid(), 9001u);

  // Storing the fetched object again gives the same image.
  std::vector<char> first(t.image, t.image + t.size);
  Table<Deep> again;
  again.store(out);
  // The fetched object still points into t's image, so this re-store reads from that image. The
  // two images must match byte for byte, header included.
  EXPECT_EQ(std::vector<char>(again.image, again.image + again.size), first);
}

TEST(RecordImage, EmptyStringsAndArrays) {
  Table<Deep> t;
  Deep in;
  t.store(in);
  const dbVarying& title = t.varying("title");
  // An empty string still takes one byte, for its NUL.
  EXPECT_EQ(title.size, 1u);
  // The first varying block starts right after the fixed part.
  EXPECT_EQ(title.offs, static_cast<int32_t>(t.table.fixedSize));
  EXPECT_EQ(t.image[title.offs], '\0');
  // An empty array sits at the aligned write position.
  const dbVarying& longs = t.varying("longs");
  EXPECT_EQ(longs.size, 0u);
  // If fixedSize were 52, the title would take byte 52, and the next write position 53 would be
  // rounded up to 56 for the int64 elements.
  EXPECT_EQ(static_cast<uint32_t>(longs.offs), (t.table.fixedSize + 1 + 7) / 8 * 8);

  Deep out;
  fetchRecord(t.ring(), &out, t.image);
  // Even an empty string is fetched as a pointer into the image, not to a separate constant.
  EXPECT_EQ(out.title, t.image + title.offs) << "no copy: the text lies in the image";
  EXPECT_EQ(out.longs.length(), 0u);
  EXPECT_EQ(out.longs.ownedCount(), 0u);
  EXPECT_EQ(out.words.length(), 0u);
  EXPECT_EQ(out.words.ownedCount(), 0u);
}

TEST(RecordImage, ReferenceBlockAfterAStringStartsAtTheNextMultipleOfFour) {
  Table<StringThenRefs> t;
  StringThenRefs in;
  in.s = "abcde";  // 6 bytes with the NUL
  dbReference<Peer> refs[] = {8194, 8195};
  in.refs = dbArray<dbReference<Peer>>(refs, 2);
  t.store(in);
  uint32_t afterString = t.table.fixedSize + 6;
  // The reference block is aligned to 4. If the fixed part were 24, the string would end at 30 and
  // the references would start at 32.
  EXPECT_EQ(static_cast<uint32_t>(t.varying("refs").offs), (afterString + 3) / 4 * 4);
  // Each reference takes 4 bytes, and the record ends right after the two of them.
  EXPECT_EQ(t.size, (afterString + 3) / 4 * 4 + 8);
}

// Unwinds with its diagnostic to the insert or update, which reports it and
// rolls back.
TEST(RecordImage, NullStringFailsWithItsAssertion) {
  Table<StringThenRefs> t;
  StringThenRefs in;
  in.s = nullptr;
  // Runs the call and requires a dbAssertionFailure. rfind(..., 0) == 0 is a starts-with test, so
  // the file and line that follow in the text do not matter.
  auto expectNullStringFailure = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "a null string was accepted";
    } catch (const dbAssertionFailure& failure) {
      EXPECT_EQ(failure.text.rfind("Assertion failed: str != NULL, file ", 0), 0u) << failure.text;
    }
  };
  // Both the size pass and the store pass check the string, so neither pass can get past a null.
  expectNullStringFailure([&] { recordImageSize(t.ring(), &in, t.table.fixedSize); });
  std::vector<char> image(256);
  // The 256-byte buffer only gives the store a place to write; the test expects the failure before
  // the store needs any of it.
  expectNullStringFailure([&] { storeRecord(t.ring(), image.data(), &in, t.table.fixedSize); });
}

TEST(RecordImage, OnlyIndexedFieldsThatDifferAreMarkedChanged) {
  Table<Keys> t;
  Keys in;
  in.k = 1;
  in.r = 0.5;
  in.s = "same";
  std::memcpy(in.raw, "ab", 3);
  in.tag = {5, "x"};
  t.store(in);

  auto marked = [&](const Keys& object) {
    // Clears Changed on every field of the table first. Without this, marks from the previous call
    // would leak into this result.
    for (dbFieldDescriptor* fd = t.table.fieldChain; fd != nullptr; fd = fd->nextInTable) {
      fd->attr &= ~dbFieldDescriptor::Changed;
    }
    // Compares each indexed field of the object with the same field in the stored image, and sets
    // Changed where they differ.
    markChangedFields(t.ring(), t.image, &object);
    std::vector<std::string> out;
    for (dbFieldDescriptor* fd = t.table.fieldChain; fd != nullptr; fd = fd->nextInTable) {
      if (fd->attr & dbFieldDescriptor::Changed) out.emplace_back(fd->pathName);
    }
    return out;
  };
  Keys same = in;
  std::string copy = "same";
  same.s = copy.c_str();  // compared by text, not by pointer
  EXPECT_TRUE(marked(same).empty());

  Keys other = in;
  other.k = 2;
  other.r = 0.25;
  other.s = "different";
  other.raw[1] = 'z';
  other.tag.x = 6;
  other.tag.label = "labels are not indexed";
  other.plain = 99;  // not indexed: never marked
  // The expected list follows the table's field chain. The nested key itself is not listed, only
  // its indexed component tag.x; tag.label and plain have no index.
  EXPECT_EQ(marked(other), (std::vector<std::string>{"k", "r", "s", "raw", "tag.x"}));
}

TEST(RecordImage, RepackingAroundOneArrayKeepsEverythingElse) {
  Table<Deep> t;
  Deep in;
  in.title = "title";
  int64_t longs[] = {10, 20};
  in.longs = dbArray<int64_t>(longs, 2);
  const char* words[] = {"w1", "w2"};
  in.words = dbArray<const char*>(words, 2);
  in.head = {1, "head"};
  Tagged tags[] = {{1, "t1"}, {2, "t2"}};
  in.tags = dbArray<Tagged>(tags, 2);
  dbReference<Peer> peers[] = {8300, 8301, 8302};
  in.peers = dbArray<dbReference<Peer>>(peers, 3);
  t.store(in);
  dbFieldDescriptor* peersField = fieldByPath(t.table, "peers");

  // size goes in as the fixed part. It comes back as the end of all varying data except the
  // skipped field's block, which is peers, the last block here.
  uint32_t size = t.table.fixedSize;
  uint32_t largest = varyingEndWithout(t.ring(), peersField, t.image, size);
  // Everything but the skipped array: the image size less its block.
  EXPECT_EQ((size + 3) / 4 * 4, static_cast<uint32_t>(t.varying("peers").offs));
  // The returned value lies between the start of the tags block and the start of the peers block.
  // Strings nested in tag elements are included, while the skipped array is not.
  EXPECT_LT(largest, static_cast<uint32_t>(t.varying("peers").offs));
  EXPECT_GE(largest, static_cast<uint32_t>(t.varying("tags").offs)) << "nested strings of elements count";

  alignas(16) char copy[512];
  std::memset(copy, 0, sizeof copy);
  // Copies the fixed part and every block but the peers block into copy. It returns the same end
  // that varyingEndWithout computed.
  uint32_t end = copyImageWithout(t.ring(), peersField, copy, t.image, t.table.fixedSize);
  EXPECT_EQ(end, size);
  Deep out;
  // Put an empty array where the skipped field is, then fetch the rest.
  *reinterpret_cast<dbVarying*>(copy + peersField->recordOffset) = {0, static_cast<int32_t>(end)};
  // The patched pair makes peers an empty array at the end of the copied data, so the fetch never
  // reads the old peers offsets.
  fetchRecord(t.ring(), &out, copy);
  EXPECT_STREQ(out.title, "title");
  EXPECT_EQ(out.longs[1], 20);
  EXPECT_STREQ(out.words[1], "w2");
  EXPECT_STREQ(out.head.label, "head");
  EXPECT_STREQ(out.tags[1].label, "t2");
  EXPECT_EQ(out.tags[1].code, 2);
  EXPECT_EQ(out.peers.length(), 0u);
}

TEST(RecordImage, PointersIntoAMovedImageAreRelocated) {
  Table<Deep> t;
  Deep in;
  in.title = "moving";
  int64_t longs[] = {5};
  in.longs = dbArray<int64_t>(longs, 1);
  const char* words[] = {"w"};
  in.words = dbArray<const char*>(words, 1);
  Tagged tags[] = {{1, "t"}};
  in.tags = dbArray<Tagged>(tags, 1);
  t.store(in);
  Deep out;
  fetchRecord(t.ring(), &out, t.image);
  // Gives the object one pointer that does not point into the image. Relocation must leave it
  // alone.
  const char* outside = "not in the image";
  out.head.label = outside;

  alignas(16) char moved[512];
  std::memcpy(moved, t.image, t.size);
  // The signed distance from the old image to the new one, which is added to each pointer that
  // relocation moves.
  ptrdiff_t shift = moved - t.image;
  // Moves every pointer in the object that lies within [t.image, t.image + t.size), at any depth,
  // by shift.
  t.table.relocateObject(&out, t.image, t.size, shift);
  EXPECT_EQ(out.title, moved + t.varying("title").offs);
  EXPECT_EQ(out.longs.base(), moved + t.varying("longs").offs);
  EXPECT_STREQ(out.words[0], "w");
  EXPECT_GE(out.words[0], moved);
  EXPECT_LT(out.words[0], moved + t.size);
  EXPECT_GE(out.tags[0].label, moved);
  EXPECT_STREQ(out.tags[0].label, "t");
  EXPECT_EQ(out.head.label, outside) << "pointers outside the image stay";
}

struct Level {
  int32_t a = 0;
  int32_t b = 0;
  int32_t product() const { return a * b; }
  TYPE_DESCRIPTOR(FIELD(a), FIELD(b), METHOD(product));
};

TEST(RecordImage, FastAndSlowMethodAdaptorsAgree) {
  Table<Level> t;
  Level in;
  in.a = 6;
  in.b = -7;
  t.store(in);
  dbFieldDescriptor* product = t.ring()->siblingPrev;
  // A method of this shape gets the fast adaptor. The assertion fails if the descriptor installed
  // another kind.
  ASSERT_NE((dynamic_cast<dbMethodFastTrampoline<Level, int32_t>*>(product->method)), nullptr);
  int32_t fast = 0;
  product->method->callOn(t.image, &fast);
  EXPECT_EQ(fast, -42);
  // Builds the object-based adaptor from the same routine pointer, so both paths run product() and
  // must give 6 × -7 = -42.
  dbMethodTrampoline<Level, int32_t> slow(product, static_cast<dbMethodTrampoline<Level, int32_t>*>(product->method)->routine);
  int32_t viaObject = 0;
  slow.callOn(t.image, &viaObject);
  EXPECT_EQ(viaObject, -42);
}

TEST(RecordImage, ArrayBuilderContract) {
  dbArray<int32_t> a;
  int32_t data[] = {1, 2, 3};
  // Given data, the builder borrows it: base is that pointer and nothing is owned.
  dbArray<int32_t>::arrayBuilder(&a, data, 3);
  EXPECT_EQ(a.base(), data);
  EXPECT_EQ(a.ownedCount(), 0u);
  // Given null with a count, the builder allocates that many owned, zeroed elements.
  dbArray<int32_t>::arrayBuilder(&a, nullptr, 4);
  EXPECT_EQ(a.length(), 4u);
  EXPECT_EQ(a.ownedCount(), 4u);
  EXPECT_EQ(a[3], 0);
  // A count of zero empties the array completely, with no owned elements and a null base.
  dbArray<int32_t>::arrayBuilder(&a, nullptr, 0);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(a.ownedCount(), 0u);
  EXPECT_EQ(a.base(), nullptr);
  // Writing to an array that points at foreign data copies it first.
  dbArray<int32_t>::arrayBuilder(&a, data, 3);
  // Writing through a borrowed array first makes an owned copy, so the caller's data keeps its 1.
  a.putat(0, 100);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(a[0], 100);
  a.append(4);
  EXPECT_EQ(a.length(), 4u);
  EXPECT_EQ(a[3], 4);
}

// The copy planned once per table does what the field walk does, in
// blocks as large as both layouts allow and never over bytes that are not
// fields.
TEST(FetchPlan, CopiesScalarsInBlocksAndLeavesTheRestOfTheObject) {
  Table<Contract> t;
  Contract in;
  in.c_id = 41;
  in.c_delivery.stamp = -7;
  in.c_quantity = 300;
  in.c_price = int64_t(1) << 42;
  in.product = 8193;
  in.buyer = 8194;
  t.store(in);
  // The plan is built once per table from its descriptor and can be reused for every record of
  // that table.
  const dbFetchPlan& plan = fetchPlanOf(t.table);
  EXPECT_EQ(plan.blockCount(), 2u) << "id, stamp and quantity; price and both references";
  EXPECT_EQ(plan.varyingCount(), 0u);

  // Filling with 0xA5 makes any write to the padding visible afterwards.
  alignas(Contract) unsigned char bytes[sizeof(Contract)];
  std::memset(bytes, 0xA5, sizeof bytes);
  plan.fetch(bytes, t.image);
  Contract out;
  // Only after the plan has run are the bytes copied into a real Contract, so the check below can
  // still see the padding.
  std::memcpy(&out, bytes, sizeof out);
  EXPECT_EQ(out.c_id, 41);
  EXPECT_EQ(out.c_delivery.stamp, -7);
  EXPECT_EQ(out.c_quantity, 300);
  EXPECT_EQ(out.c_price, int64_t(1) << 42);
  EXPECT_EQ(out.product.getOid(), 8193u);
  EXPECT_EQ(out.buyer.getOid(), 8194u);
  // The 4 padding bytes between the end of c_quantity and c_price must still hold 0xA5.
  for (size_t i = offsetof(Contract, c_quantity) + 4; i < offsetof(Contract, c_price); i++) {
    EXPECT_EQ(bytes[i], 0xA5) << "byte " << i << " is no field's";
  }
}

TEST(FetchPlan, FetchesEveryKindAsTheFieldWalkDoes) {
  Table<Scalars> s;
  Scalars scalars = sampleScalars();
  s.store(scalars);
  Scalars walked, planned;
  fetchRecord(s.ring(), &walked, s.image);
  // Both fetches read the same image, and every scalar must come out identical either way.
  fetchPlanOf(s.table).fetch(&planned, s.image);
  EXPECT_EQ(planned.flag, walked.flag);
  EXPECT_EQ(planned.i1, walked.i1);
  EXPECT_EQ(planned.i2, walked.i2);
  EXPECT_EQ(planned.i4, walked.i4);
  EXPECT_EQ(planned.i8, walked.i8);
  EXPECT_EQ(planned.f4, walked.f4);
  EXPECT_EQ(planned.r8, walked.r8);
  EXPECT_EQ(planned.ref.getOid(), walked.ref.getOid());
  EXPECT_EQ(0, std::memcmp(planned.raw, walked.raw, 5));

  Table<Deep> d;
  Deep in;
  in.title = "deep title";
  int64_t longs[] = {1, -2, int64_t(1) << 50};
  in.longs = dbArray<int64_t>(longs, 3);
  const char* words[] = {"alpha", "", "gamma"};
  in.words = dbArray<const char*>(words, 3);
  in.head = {7, "head"};
  Tagged tags[] = {{1, "one"}, {2, ""}, {3, "three!"}};
  in.tags = dbArray<Tagged>(tags, 3);
  dbReference<Peer> peers[] = {9000, 9001};
  in.peers = dbArray<dbReference<Peer>>(peers, 2);
  d.store(in);
  Deep out;
  fetchPlanOf(d.table).fetch(&out, d.image);
  // The plan also fetches the string in place, pointing into the image rather than copying it.
  EXPECT_EQ(out.title, d.image + d.varying("title").offs);
  EXPECT_EQ(out.longs.base(), d.image + d.varying("longs").offs);
  ASSERT_EQ(out.longs.length(), 3u);
  EXPECT_EQ(out.longs[2], int64_t(1) << 50);
  ASSERT_EQ(out.words.length(), 3u);
  EXPECT_STREQ(out.words[2], "gamma");
  EXPECT_EQ(out.head.code, 7);
  EXPECT_STREQ(out.head.label, "head");
  ASSERT_EQ(out.tags.length(), 3u);
  EXPECT_EQ(out.tags[2].code, 3);
  EXPECT_STREQ(out.tags[2].label, "three!");
  ASSERT_EQ(out.peers.length(), 2u);
  EXPECT_EQ(out.peers[1].getOid(), 9001u);
  // Storing what the plan fetched gives the same image.
  Table<Deep> again;
  again.store(out);
  // The plan's result re-stores to the same bytes as the original image, just as the field walk's
  // result does.
  EXPECT_EQ(std::vector<char>(again.image, again.image + again.size), std::vector<char>(d.image, d.image + d.size));
}

// The (offs, size) pair of field fd in the given level: either the image itself or the start of
// one array element.
dbVarying* at(char* level, const dbFieldDescriptor* fd) {
  return reinterpret_cast<dbVarying*>(level + fd->recordOffset);
}

char* element(Table<Deep>& t, const char* array, uint32_t i) {
  // Elements lie back to back from the block's offset. For example, element 2 of a block at 200
  // with 16-byte elements sits at 232.
  return t.image + t.varying(array).offs + i * fieldByPath(t.table, array)->components->recordSize;
}

// Each case moves one string or array of a sound image out of the record's
// bytes: the planned check refuses it as the field walk does.
TEST(FetchPlan, RefusesEveryExtentOutsideTheRecord) {
  struct Case {
    const char* name;
    void (*damage)(Table<Deep>&);
  };
  const Case cases[] = {
      {"record shorter than its fixed part",
       [](Table<Deep>& t) { reinterpret_cast<dbRecordHeader*>(t.image)->size = t.table.fixedSize - 1; }},
      {"title past the end", [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "title"))->offs = t.size; }},
      {"title before the record", [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "title"))->offs = -4; }},
      {"title without its NUL",
       [](Table<Deep>& t) { t.image[t.varying("title").offs + t.varying("title").size - 1] = 'x'; }},
      {"title of no bytes", [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "title"))->size = 0; }},
      {"longs longer than the record",
       [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "longs"))->size = 0x10000000; }},
      {"string inside a structure past the end",
       [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "head.label"))->offs = 0x7FFFFFF0; }},
      {"string element past the end",
       [](Table<Deep>& t) { reinterpret_cast<dbVarying*>(element(t, "words", 2))->offs = 0x7FFFFFF0; }},
      {"string of a structure element past the end",
       [](Table<Deep>& t) {
         // tags' element descriptor is Tagged; its first component is code, and the sibling after
         // it is label.
         const dbFieldDescriptor* label = fieldByPath(t.table, "tags")->components->components->siblingNext;
         at(element(t, "tags", 1), label)->offs = -0x1000;
       }},
      {"references past the end", [](Table<Deep>& t) { at(t.image, fieldByPath(t.table, "peers"))->offs = t.size - 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table<Deep> t;
    Deep in;
    in.title = "deep title";
    const char* words[] = {"alpha", "", "gamma"};
    in.words = dbArray<const char*>(words, 3);
    int64_t longs[] = {1, 2};
    in.longs = dbArray<int64_t>(longs, 2);
    in.head = {7, "head"};
    Tagged tags[] = {{1, "one"}, {2, "two"}};
    in.tags = dbArray<Tagged>(tags, 2);
    dbReference<Peer> peers[] = {9000, 9001};
    in.peers = dbArray<dbReference<Peer>>(peers, 2);
    t.store(in);
    // store left the header zeroed. The checks measure extents against the header's size, so it
    // must be set for the sound image to pass.
    reinterpret_cast<dbRecordHeader*>(t.image)->size = t.size;
    // The undamaged image must pass first; otherwise a refusal below would prove nothing about the
    // damage.
    ASSERT_TRUE(fetchPlanOf(t.table).fits(t.image, t.table.fixedSize));
    c.damage(t);
    EXPECT_FALSE(fetchPlanOf(t.table).fits(t.image, t.table.fixedSize));
    // The field walk must refuse the same damage, keeping the two checks in step.
    EXPECT_FALSE(recordImageFits(t.ring(), t.image, t.table.fixedSize));
  }
}

}  // namespace
}  // namespace varnel
