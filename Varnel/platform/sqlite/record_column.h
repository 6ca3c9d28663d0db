// Varnel/platform/sqlite/record_column.h
//
// One column of a record declaration: the column's name, the record member stored in it and the
// member's stored form. A record type declares each of its columns once, as a list of these, in a
// `RecordTable` (Varnel/platform/sqlite/record_table.h):
//
//   {"size", &NodeRecord::size},                       // default form of int64_t: INTEGER
//   {"createdAt", &NodeRecord::createdAt},             // default form of Date: date text
//   {"type", &NodeRecord::type, EnumForm(&typeText, &parseType)},
//   {"enc", &NodeRecord::enc, JsonForm(&encToJson, &encFromJson)},  // optional member: NULL
//
// A member of type std::optional<T> takes a form of T and is stored as NULL when absent.

#ifndef VARNEL_PLATFORM_SQLITE_RECORD_COLUMN_H_
#define VARNEL_PLATFORM_SQLITE_RECORD_COLUMN_H_

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/database_value.h"
#include "Varnel/platform/sqlite/row.h"
#include "Varnel/platform/sqlite/stored_form.h"

namespace varnel {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// An immutable value; safe to use from several threads at once.
template <typename Record>
class RecordColumn final {
 public:
  // A column in the default stored form of `Member` (integer, text, boolean, date, or an optional
  // of these).
  template <typename Member>
  RecordColumn(std::string name, Member Record::*member)
      : RecordColumn(std::move(name), member, DefaultForm<Member>{}) {}

  // A column in the stored form `form`, whose value type is `Member` or, for an optional
  // `Member`, the type inside it.
  template <typename Member, StoredForm Form>
  RecordColumn(std::string name, Member Record::*member, Form form) : name_(std::move(name)) {
    if constexpr (std::same_as<Member, typename Form::Value>) {
      bindMember(member, std::move(form));
    } else {
      static_assert(kIsOptional<Member>, "the stored form does not fit the member's type");
      static_assert(std::same_as<typename Member::value_type, typename Form::Value>,
                    "the stored form does not fit the type inside the optional member");
      bindMember(member, OptionalForm<Form>{std::move(form)});
    }
  }

  const std::string& name() const noexcept { return name_; }

  // The member of `record` in its stored form. Throws DatabaseError of kind encoding, naming the
  // column, when the value has no stored form.
  DatabaseValue store(const Record& record) const {
    try {
      return store_(record);
    } catch (const DatabaseError& error) {
      if (error.kind() != DatabaseError::Kind::encoding) throw;
      throw DatabaseError::encoding("column \"" + name_ + "\": " + error.message());
    }
  }

  // Sets the member of `record` from the column of this name in `row`. Throws DatabaseError of
  // kind decoding, naming the column, when `row` lacks the column or its value cannot be read.
  void load(Record& record, const Row& row) const { load_(record, row, name_); }

 private:
  template <typename Member, typename Form>
  void bindMember(Member Record::*member, Form form) {
    store_ = [member, form](const Record& record) { return form.store(record.*member); };
    load_ = [member, form](Record& record, const Row& row, std::string_view name) {
      record.*member = row.get(name, form);
    };
  }

  std::string name_;
  std::function<DatabaseValue(const Record&)> store_;
  std::function<void(Record&, const Row&, std::string_view)> load_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_RECORD_COLUMN_H_
