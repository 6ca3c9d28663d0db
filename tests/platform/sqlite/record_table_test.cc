/*
 * Checks that records go into SQLite tables and come back through RecordTable with their values,
 * keys and errors as declared. Two record types drive the tests: one keyed by an assigned row id,
 * the other by two columns together. The fixture makes a new database with a table for each, and
 * the tests write records in write transactions. They then compare either the record fetched back
 * or the raw text that the shell helper returns. Looking at the raw text matters because an
 * encoding mistake that decoding undoes would not show in a round trip.
 */
#include "Varnel/platform/sqlite/record_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Varnel/platform/sqlite/database.h"
#include "Varnel/platform/sqlite/stored_json.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono;

// A test-only record with one field of every stored form.

enum class Phase { draft, live, retired };

// Spells the text that the "phase" column holds. parsePhase searches through these same texts, so
// writing and reading cannot drift apart. With no default label, compilers that check switches
// over enums can point out a new case without a text.
std::string_view phaseText(Phase phase) {
  switch (phase) {
    case Phase::draft:
      return "draft";
    case Phase::live:
      return "live";
    case Phase::retired:
      return "retired";
  }
  // Reached only by a value cast from outside the three cases, since each of them returns above.
  return {};
}

// Inverts phaseText by comparing the text with that of each listed case, so no text is spelled
// twice. The match is exact: "paused" gives no value, which a fetch reports as a decoding error. A
// new Phase case must join this list too, or rows that hold it can be written but not read.
std::optional<Phase> parsePhase(std::string_view text) {
  for (Phase phase : {Phase::draft, Phase::live, Phase::retired}) {
    if (phaseText(phase) == text) return phase;
  }
  return std::nullopt;
}

// A nested value kept as JSON text in a single column. Its digest needs base64, and its score can
// hold a number JSON cannot express, which the encoding failure test uses.
struct Label {
  std::string text;
  std::int64_t weight = 0;
  Bytes digest;
  double score = 0;
  friend bool operator==(const Label&, const Label&) = default;
};

// The order of the members here has no effect on the stored text, which sorts them by name:
// digest, score, text, weight. The digest goes through storedJsonBytes, so the bytes 00 01 02 ff
// are stored as "AAEC/w==".
nlohmann::json labelToJson(const Label& label) {
  return {{"weight", label.weight},
          {"text", label.text},
          {"digest", storedJsonBytes(label.digest)},
          {"score", label.score}};
}

// The values stand in the order of Label's fields, not in that of the JSON. at() throws when a
// member is missing and get() when its type does not convert; a fetch reports a label it cannot
// decode as a decoding error that names the column.
Label labelFromJson(const nlohmann::json& json) {
  return {json.at("text").get<std::string>(), json.at("weight").get<std::int64_t>(),
          bytesFromStoredJson(json.at("digest")), json.at("score").get<double>()};
}

struct Part {
  std::int64_t number = 0;
  std::string tag;
  friend bool operator==(const Part&, const Part&) = default;
};

nlohmann::json partsToJson(const std::vector<Part>& parts) {
  // Starts from an explicit array because a default json value is null: a record without parts
  // would then be stored as null instead of "[]".
  nlohmann::json json = nlohmann::json::array();
  for (const Part& part : parts) json.push_back({{"tag", part.tag}, {"number", part.number}});
  return json;
}

std::vector<Part> partsFromJson(const nlohmann::json& json) {
  std::vector<Part> parts;
  // get_ref throws unless the value is an array. Looping over the json value itself would accept a
  // null as an empty list and an object as a list of its member values.
  for (const auto& item : json.get_ref<const nlohmann::json::array_t&>()) {
    parts.push_back({item.at("number").get<std::int64_t>(), item.at("tag").get<std::string>()});
  }
  return parts;
}

struct Gadget {
  // Empty until an insert or upsert puts the assigned row id here. The optional fields below use
  // the same absence to stand for NULL.
  std::optional<std::int64_t> id;
  std::string name;
  std::int64_t count = 0;
  bool active = false;
  Date seenAt;
  std::optional<Date> expiresAt;
  Phase phase = Phase::draft;
  std::optional<Label> label;
  std::vector<Part> parts;
  std::optional<std::string> note;
  friend bool operator==(const Gadget&, const Gadget&) = default;
};

// Takes the table name so that the same declaration can serve tables with other layouts, such as
// "shuffled" and "loose" below. The phase, label and parts columns name their stored form
// explicitly, because their types are declared only in this test. The rowId key ties "id" to the
// member that receives the assigned number.
RecordTable<Gadget> gadgetTable(std::string table) {
  return RecordTable<Gadget>(std::move(table),
                             {{"id", &Gadget::id},
                              {"name", &Gadget::name},
                              {"count", &Gadget::count},
                              {"active", &Gadget::active},
                              {"seenAt", &Gadget::seenAt},
                              {"expiresAt", &Gadget::expiresAt},
                              {"phase", &Gadget::phase, EnumForm(&phaseText, &parsePhase)},
                              {"label", &Gadget::label, JsonForm(&labelToJson, &labelFromJson)},
                              {"parts", &Gadget::parts, JsonForm(&partsToJson, &partsFromJson)},
                              {"note", &Gadget::note}},
                             RecordKey<Gadget>::rowId("id", &Gadget::id));
}

// A record with a key of its own, one column of which is named with an SQL keyword.
struct Slot {
  // Together with index this makes the key, so ("v1", 0) and ("v1", 1) are two rows.
  std::string shelf;
  std::int64_t index = 0;
  std::int64_t byteCount = 0;
  Date touchedAt;
  bool held = false;
  friend bool operator==(const Slot&, const Slot&) = default;
};

const RecordTable<Slot>& slotTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // in each test. "index" is declared without quotes, so statements made from this declaration
  // have to add them.
  static const RecordTable<Slot> table("slots",
                                       {{"shelf", &Slot::shelf},
                                        {"index", &Slot::index},
                                        {"byteCount", &Slot::byteCount},
                                        {"touchedAt", &Slot::touchedAt},
                                        {"held", &Slot::held}},
                                       RecordKey<Slot>::columns({"shelf", "index"}));
  return table;
}

// Holds only the column list, so the table name goes in front. Tests rely on two parts of it:
// UNIQUE makes a second gadget need another name, and AUTOINCREMENT keeps deleted ids from coming
// back.
constexpr const char* kGadgetsSchema =
    "(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, count INTEGER NOT NULL "
    "DEFAULT 0, active BOOLEAN NOT NULL DEFAULT 0, seenAt DATETIME NOT NULL, expiresAt DATETIME, "
    "phase TEXT NOT NULL, label TEXT, parts TEXT NOT NULL DEFAULT '[]', note TEXT)";

// Builds a UTC time from the midnight of the day plus the time of day. The fraction is in
// nanoseconds so that tests can place a time inside a millisecond.
Date dateAt(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds fraction = {}) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + fraction;
}

// The common starting record. The id, expiresAt and note are absent and parts is empty, so it
// covers the NULL and empty cases unless a test fills them in. A second one in the same table
// needs a new name.
Gadget lamp() {
  Gadget gadget;
  gadget.name = "lamp";
  gadget.count = 3;
  gadget.active = true;
  // A whole number of milliseconds, so the date survives storing and the fetched record can equal
  // this one.
  gadget.seenAt = dateAt(2024, 3, 9, 17, 5, 2, milliseconds(123));
  gadget.phase = Phase::live;
  gadget.label = Label{"x", 3, Bytes{0x00, 0x01, 0x02, 0xff}, 0.5};
  return gadget;
}

// GoogleTest makes a new fixture object for each test, so ids start at 1 every time and no rows
// carry over.
class RecordTableTest : public ::testing::Test {
 protected:
  RecordTableTest() : database_(directory_ / "records.sqlite") {
    database_.write([](Transaction& tx) {
      tx.execute(std::string("CREATE TABLE gadgets ") + kGadgetsSchema);
      tx.execute(
          "CREATE TABLE slots (shelf TEXT NOT NULL, \"index\" INTEGER NOT NULL, byteCount "
          "INTEGER NOT NULL, touchedAt DATETIME NOT NULL, held BOOLEAN NOT NULL DEFAULT 0, "
          "PRIMARY KEY (shelf, \"index\"))");
    });
  }

  // Queries the file by its path, past the record decoding. In the result columns are parted by
  // "|" and rows by line breaks, and an absent value reads NULL, which sets it apart from an empty
  // text.
  std::string shell(const std::string& sql) { return testing::sqliteShell(database_.path(), sql); }

  // Works on its own copy: the table puts the new id into that copy, which is returned. The
  // caller's record keeps its old id unless the result is assigned back.
  Gadget insert(Gadget gadget) {
    database_.write([&](Transaction& tx) { gadgets_.insert(tx, gadget); });
    return gadget;
  }

  std::optional<Gadget> fetch(std::int64_t id) {
    return database_.read([&](Transaction& tx) { return gadgets_.fetch(tx, {id}); });
  }

  // Has to stay above database_: members are built in this order and the constructor takes the
  // file path from the directory. Destruction runs the other way, so the database goes first.
  testing::TempDir directory_;
  Database database_;
  RecordTable<Gadget> gadgets_ = gadgetTable("gadgets");
};

TEST_F(RecordTableTest, StoresEveryKindOfValueInItsStoredForm) {
  insert(lamp());
  Gadget quiet = lamp();
  quiet.name = "quiet";
  quiet.active = false;
  // Present but equal to the start of 1970, which has to be stored as a date and not be mistaken
  // for absence.
  quiet.expiresAt = Date();
  quiet.label.reset();
  // Numbers run 2, 1 to show that array order is kept while the members inside each part are
  // sorted.
  quiet.parts = {{2, "b"}, {1, "a"}};
  quiet.note = "";
  insert(quiet);

  EXPECT_EQ(shell("SELECT * FROM gadgets ORDER BY id"),
            "1|lamp|3|1|2024-03-09 17:05:02.123|NULL|live|"
            R"({"digest":"AAEC/w==","score":0.5,"text":"x","weight":3}|[]|NULL)"
            "\n"
            "2|quiet|3|0|2024-03-09 17:05:02.123|1970-01-01 00:00:00.000|live|NULL|"
            R"([{"number":2,"tag":"b"},{"number":1,"tag":"a"}]|)");
  // The printed row cannot tell the integer 1 from the text "1", so the storage classes are asked
  // for as well. This matters for seenAt, since a DATETIME column has numeric affinity and turns
  // text that looks like a number into one.
  EXPECT_EQ(shell("SELECT DISTINCT typeof(active) || typeof(seenAt) || typeof(label) || "
                  "typeof(parts) || typeof(note) FROM gadgets WHERE id = 1"),
            "integertexttexttextnull");
}

TEST_F(RecordTableTest, InsertStoresTheAssignedRowIdInTheKeyAndFetchGivesTheRecordBack) {
  Gadget first = insert(lamp());
  Gadget second = lamp();
  second.name = "second";
  second = insert(second);
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(fetch(2), second);
  EXPECT_EQ(fetch(3), std::nullopt);

  // The key is the row id: a deleted id is not given out again by an AUTOINCREMENT table.
  EXPECT_TRUE(database_.write([&](Transaction& tx) { return gadgets_.deleteByKey(tx, {2}); }));
  // The second delete finds no row and reports that with false, not with an error.
  EXPECT_FALSE(database_.write([&](Transaction& tx) { return gadgets_.deleteByKey(tx, {2}); }));
  Gadget third = lamp();
  third.name = "third";
  // Only id 1 is left by now, so a plain INTEGER PRIMARY KEY would hand out 2 again.
  EXPECT_EQ(insert(third).id, 3);
}

TEST_F(RecordTableTest, ARowOfSomeColumnsDecodesThoseAndLeavesTheRestAtTheirDefaults) {
  Gadget stored = insert(lamp());
  // The names are in another order than in the SELECT below, so decoding by position would mix up
  // the values.
  const auto columns = gadgets_.columnsNamed({"name", "id", "seenAt"});
  Gadget partial = database_.read([&](Transaction& tx) {
    return *tx.fetchOne("SELECT id, seenAt, name FROM gadgets", {},
                        [&](const Row& row) { return RecordTable<Gadget>::decode(row, columns); });
  });
  // Starts from a default Gadget, not from the stored one, so a count of 3 or a label leaking into
  // the partial record would fail the comparison.
  Gadget expected;
  expected.id = stored.id;
  expected.name = stored.name;
  expected.seenAt = stored.seenAt;
  EXPECT_EQ(partial, expected);

  // A column asked for but not selected fails as in a whole decode; an undeclared name at once.
  DatabaseError missing = testing::thrownDatabaseError([&] {
    database_.read([&](Transaction& tx) {
      return tx.fetchOne("SELECT id, name FROM gadgets", {},
                         [&](const Row& row) { return RecordTable<Gadget>::decode(row, columns); });
    });
  });
  EXPECT_EQ(missing.kind(), DatabaseError::Kind::decoding);
  EXPECT_THAT(missing.message(), ::testing::HasSubstr("seenAt"));
  EXPECT_THROW(gadgets_.columnsNamed({"name", "colour"}), std::invalid_argument);
}

TEST_F(RecordTableTest, DatesReadBackCutToTheMillisecond) {
  Gadget gadget = lamp();
  // One nanosecond short of the next millisecond: rounding would give .124, cutting gives .123.
  gadget.seenAt = dateAt(2024, 3, 9, 17, 5, 2, nanoseconds(123'999'999));
  gadget = insert(gadget);
  EXPECT_EQ(fetch(*gadget.id)->seenAt, dateAt(2024, 3, 9, 17, 5, 2, milliseconds(123)));
}

TEST_F(RecordTableTest, ReadsColumnsByNameWhereverTheTableHasThem) {
  // Columns in another order, and a column the record does not know appended at the end.
  database_.write([](Transaction& tx) {
    tx.execute(
        "CREATE TABLE shuffled (note TEXT, parts TEXT NOT NULL, phase TEXT NOT NULL, label "
        "TEXT, expiresAt DATETIME, seenAt DATETIME NOT NULL, active BOOLEAN NOT NULL, count "
        "INTEGER NOT NULL, name TEXT NOT NULL, id INTEGER PRIMARY KEY)");
    tx.execute("ALTER TABLE shuffled ADD COLUMN later TEXT DEFAULT 'x'");
  });
  RecordTable<Gadget> shuffled = gadgetTable("shuffled");
  Gadget gadget = lamp();
  gadget.note = "n";
  // Inserts the local gadget itself, not a copy, so its id is set for the fetch that follows.
  database_.write([&](Transaction& tx) { shuffled.insert(tx, gadget); });
  auto fetched = database_.read([&](Transaction& tx) { return shuffled.fetch(tx, {*gadget.id}); });
  EXPECT_EQ(fetched, gadget);
}

TEST_F(RecordTableTest, InsertConflictsFailWithSqlitesConstraintError) {
  Gadget stored = insert(lamp());
  struct Case {
    const char* what;
    Gadget gadget;
    int code;
    const char* message;
  };
  // Has no id, so only its name can collide. sameId gets a new name for the same reason, which
  // leaves the key as its only conflict. Each case thus leads to one extended code.
  Gadget sameName = lamp();
  Gadget sameId = lamp();
  sameId.id = stored.id;
  sameId.name = "other";
  const Case cases[] = {
      {"unique column", sameName, SQLITE_CONSTRAINT_UNIQUE,
       "UNIQUE constraint failed: gadgets.name"},
      {"row id", sameId, SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: gadgets.id"},
  };
  for (Case c : cases) {
    DatabaseError error = testing::thrownDatabaseError([&] { insert(c.gadget); });
    EXPECT_EQ(error.kind(), DatabaseError::Kind::sqlite) << c.what;
    EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT) << c.what;
    EXPECT_EQ(error.extendedResultCode(), c.code) << c.what;
    EXPECT_EQ(error.message(), c.message) << c.what;
  }
  // Neither failed insert left a row behind.
  EXPECT_EQ(shell("SELECT count(*) FROM gadgets"), "1");
}

TEST_F(RecordTableTest, UpsertOverwritesEveryOtherColumnOfTheRowWithTheSameKey) {
  Slot rewritten{"v1", 0, 42, dateAt(2024, 2, 1, 0, 0, 0), false};
  database_.write([&](Transaction& tx) {
    // The third upsert repeats the key of the first and changes each of the other columns: 100
    // becomes 42, January becomes February and held goes from true to false. The second shares
    // only the shelf, so its unchanged row shows that both key columns are compared.
    slotTable().upsert(tx, Slot{"v1", 0, 100, dateAt(2024, 1, 1, 0, 0, 0), true});
    slotTable().upsert(tx, Slot{"v1", 1, 7, dateAt(2024, 1, 1, 0, 0, 0), false});
    slotTable().upsert(tx, rewritten);
  });
  EXPECT_EQ(shell("SELECT * FROM slots ORDER BY \"index\""),
            "v1|0|42|2024-02-01 00:00:00.000|0\nv1|1|7|2024-01-01 00:00:00.000|0");
  auto fetched = database_.read([](Transaction& tx) { return slotTable().fetch(tx, {"v1", 0}); });
  EXPECT_EQ(fetched, rewritten);
}

TEST_F(RecordTableTest, UpsertOfARowIdRecordInsertsOrOverwritesAndKeepsTheId) {
  Gadget gadget = lamp();
  // The id is still empty here, so this upsert inserts and fills it in. The next one carries id 1
  // and overwrites that row.
  database_.write([&](Transaction& tx) { gadgets_.upsert(tx, gadget); });
  ASSERT_EQ(gadget.id, 1);
  gadget.count = 9;
  gadget.note = "again";
  database_.write([&](Transaction& tx) { gadgets_.upsert(tx, gadget); });
  EXPECT_EQ(gadget.id, 1);
  EXPECT_EQ(shell("SELECT id, count, note FROM gadgets"), "1|9|again");
}

TEST_F(RecordTableTest, UpdateWritesTheWholeRowAndFailsWhenNoRowHasTheKey) {
  Gadget gadget = insert(lamp());
  gadget.count = 4;
  // Clearing a field has to write NULL over the old label. An update that skipped absent values
  // would leave it in place and fail the comparison.
  gadget.label.reset();
  gadget.parts = {{1, "p"}};
  database_.write([&](Transaction& tx) { gadgets_.update(tx, gadget); });
  EXPECT_EQ(fetch(*gadget.id), gadget);

  Gadget missing = gadget;
  missing.id = 99;
  Gadget neverInserted = lamp();
  // One record has a key that no row holds, the other has no key at all. Both end in the same
  // error, and the count below shows that update does not fall back to inserting.
  for (const Gadget& g : {missing, neverInserted}) {
    DatabaseError error = testing::thrownDatabaseError(
        [&] { database_.write([&](Transaction& tx) { gadgets_.update(tx, g); }); });
    EXPECT_EQ(error.kind(), DatabaseError::Kind::recordNotFound);
  }
  EXPECT_EQ(shell("SELECT count(*) FROM gadgets"), "1");
}

class PartialUpdateTest : public RecordTableTest {
 protected:
  // The base constructor has already run, so the gadgets table exists when the trigger is attached
  // to it.
  PartialUpdateTest() {
    // Counts every UPDATE statement that reaches the table, whatever it changes.
    database_.write([](Transaction& tx) {
      tx.execute("CREATE TABLE updates (n INTEGER NOT NULL)");
      tx.execute("INSERT INTO updates VALUES (0)");
      // SQLite runs a trigger once for each updated row, so n matches the number of statements
      // only while each one updates a single row, as with the lone gadget in these tests.
      tx.execute(
          "CREATE TRIGGER count_updates AFTER UPDATE ON gadgets BEGIN UPDATE updates SET n = n + "
          "1; END");
    });
  }

  // Hands over both states for comparison. The result tells whether anything had to be written.
  bool updateChanges(const Gadget& before, const Gadget& after) {
    return database_.write(
        [&](Transaction& tx) { return gadgets_.updateChanges(tx, before, after); });
  }
};

TEST_F(PartialUpdateTest, AChangeBelowAMillisecondWritesNothing) {
  Gadget before = insert(lamp());
  Gadget after = before;
  // Adds 999'876 nanoseconds to exactly .123, giving .123999876, which is still stored as .123.
  // The two records differ as C++ values, so the comparison has to use stored forms.
  after.seenAt += nanoseconds(999'999 - 123);  // still within 17:05:02.123
  after.expiresAt = std::nullopt;              // was absent already
  EXPECT_FALSE(updateChanges(before, after));
  EXPECT_EQ(shell("SELECT n FROM updates"), "0");
}

TEST_F(PartialUpdateTest, WritesOnlyTheColumnsWhoseStoredFormsDiffer) {
  Gadget before = insert(lamp());
  // Another writer changes "count" after `before` was read; a partial update of "note" and
  // "seenAt" must not put the old count back.
  database_.write([](Transaction& tx) { tx.execute("UPDATE gadgets SET count = 50"); });
  // Still carries the old count of 3, as before does. The two agree, so count stays out of the
  // UPDATE and the 50 survives.
  Gadget after = before;
  after.note = "noted";
  after.seenAt += milliseconds(1);
  EXPECT_TRUE(updateChanges(before, after));
  EXPECT_EQ(shell("SELECT count, note, seenAt FROM gadgets"), "50|noted|2024-03-09 17:05:02.124");
  // One for the direct UPDATE above and one for the partial update, which writes both of its
  // columns in a single statement.
  EXPECT_EQ(shell("SELECT n FROM updates"), "2");
}

TEST_F(PartialUpdateTest, AChangedRecordWhoseRowIsGoneFailsWithRecordNotFound) {
  Gadget before = insert(lamp());
  database_.write([](Transaction& tx) { tx.execute("DELETE FROM gadgets"); });
  Gadget after = before;
  // A real change is needed to reach the missing row, since equal stored forms write nothing.
  after.count = 1;
  EXPECT_EQ(testing::thrownDatabaseError([&] { updateChanges(before, after); }).kind(),
            DatabaseError::Kind::recordNotFound);
}

TEST_F(RecordTableTest, ARowThatCannotBecomeARecordFailsTheWholeFetchWithADecodingError) {
  // A table without constraints, so that rows no writer of the record would make can be stored.
  database_.write([](Transaction& tx) {
    // Columns without a type have no affinity either, so 'three' stays text in count.
    tx.execute(
        "CREATE TABLE loose (id INTEGER PRIMARY KEY, name, count, active, seenAt, expiresAt, "
        "phase, label, parts, note)");
  });
  RecordTable<Gadget> loose = gadgetTable("loose");
  const char* good =
      "INSERT INTO loose VALUES (1, 'good', 1, 1, '2024-03-09 17:05:02.123', NULL, 'live', NULL, "
      "'[]', NULL)";
  struct Case {
    const char* column;
    const char* update;
  };
  // Each case names the column expected in the message. Faults inside JSON, such as a part without
  // "tag", are reported under the column that holds the JSON.
  const Case cases[] = {
      {"phase", "UPDATE loose SET phase = 'paused'"},
      {"seenAt", "UPDATE loose SET seenAt = 'yesterday'"},
      {"name", "UPDATE loose SET name = NULL"},
      {"count", "UPDATE loose SET count = 'three'"},
      {"parts", "UPDATE loose SET parts = NULL"},
      {"parts", "UPDATE loose SET parts = '[{\"number\":1}]'"},  // lacks "tag"
      {"label", "UPDATE loose SET label = '{\"text\":'"},        // not JSON
      {"label",
       "UPDATE loose SET label = '{\"text\":\"t\",\"weight\":1,\"score\":0,"
       "\"digest\":\"AQ=\"}'"},  // bad base64
  };
  // Each round starts again with one good row and a copy of it with id 2, then damages only the
  // copy. Row 1 comes first and decodes, so the error shows that no partial list is returned.
  for (const Case& c : cases) {
    database_.write([&](Transaction& tx) {
      tx.execute("DELETE FROM loose");
      tx.execute(good);
      tx.execute(
          "INSERT INTO loose SELECT 2, 'bad', count, active, seenAt, expiresAt, phase, label, "
          "parts, note FROM loose");
      tx.execute(std::string(c.update) + " WHERE id = 2");
    });
    DatabaseError error = testing::thrownDatabaseError([&] {
      database_.read([&](Transaction& tx) {
        return loose.fetchAll(tx, "SELECT * FROM loose ORDER BY id", {});
      });
    });
    EXPECT_EQ(error.kind(), DatabaseError::Kind::decoding) << c.update;
    EXPECT_THAT(error.message(), ::testing::HasSubstr(std::string("\"") + c.column + "\""))
        << c.update;
  }
}

TEST_F(RecordTableTest, AResultWithoutADeclaredColumnCannotBeRead) {
  // Needs a row to decode: the error is about the columns missing from it, which are not filled
  // with defaults unless a list of columns is passed to decode.
  insert(lamp());
  DatabaseError error = testing::thrownDatabaseError([&] {
    database_.read(
        [&](Transaction& tx) { return gadgets_.fetchAll(tx, "SELECT id, name FROM gadgets", {}); });
  });
  EXPECT_EQ(error.kind(), DatabaseError::Kind::decoding);
}

TEST_F(RecordTableTest, AValueWithoutAStoredFormFailsTheWriteAndStoresNothing) {
  Gadget gadget = lamp();
  // JSON has no infinity, and nlohmann's dump would write null in its place, silently losing the
  // score. The write has to fail before that text reaches the table.
  gadget.label->score = std::numeric_limits<double>::infinity();
  DatabaseError error = testing::thrownDatabaseError([&] { insert(gadget); });
  EXPECT_EQ(error.kind(), DatabaseError::Kind::encoding);
  EXPECT_THAT(error.message(), ::testing::HasSubstr("\"label\""));
  EXPECT_EQ(shell("SELECT count(*) FROM gadgets"), "0");
}

TEST(RecordTableDeclaration, RefusesRepeatedColumnsAndUndeclaredKeys) {
  using Columns = std::vector<RecordColumn<Slot>>;
  // Both mistakes are caught while the table object is built, with no database involved, and so
  // throw std::invalid_argument instead of a DatabaseError. Here the key is valid and only the
  // repeated column is wrong.
  EXPECT_THROW(RecordTable<Slot>("t", Columns{{"shelf", &Slot::shelf}, {"shelf", &Slot::shelf}},
                                 RecordKey<Slot>::columns({"shelf"})),
               std::invalid_argument);
  // The column list is valid here, but the key names "index", which is not in it.
  EXPECT_THROW(
      RecordTable<Slot>("t", Columns{{"shelf", &Slot::shelf}}, RecordKey<Slot>::columns({"index"})),
      std::invalid_argument);
}

}  // namespace
}  // namespace varnel
