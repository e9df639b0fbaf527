// The query object: what a SELECT reads, from which tables, joined, filtered, grouped and ordered how,
// rendered as one statement text with every value written as a literal. WhereClause is also the filter
// of the UPDATE and conditional DELETE texts. Building errors throw std::runtime_error with a UTF-8 text.
// A query takes no lock; one thread builds and renders it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/schema.h"

namespace KestravaDL {

enum class CompareOp : std::int32_t {
  Equal = 0,
  NotEqual = 1,
  Like = 2,
  NotLike = 3,
  Greater = 4,
  GreaterOrEqual = 5,
  Less = 6,
  LessOrEqual = 7,
  In = 8,
  EqualText = 9,
  NotIn = 10,
};

// Any other code joins its sub-condition with nothing.
enum class Conjunction : std::int32_t { And = 0, Or = 1 };

struct SubCondition {
  Conjunction conjunction;
  CompareOp op;
  std::u16string value;
};

// One comparison of a column with a value that the caller has formatted already (a decimal, a text, a
// list for IN). An empty value means NULL. Sub-conditions compare the same column again.
class WhereCondition {
 public:
  WhereCondition(std::u16string column, CompareOp op, std::u16string value)
      : column(std::move(column)), op(op), value(std::move(value)) {}

  // The text of one comparison. Text values of Like, NotLike and EqualText have their quotes doubled;
  // EqualText's is a text literal of the provider (N'…' on SQL Server).
  static std::u16string ToSQL(CompareOp op, std::u16string_view column, std::u16string_view value);

  std::u16string column;
  CompareOp op;
  std::u16string value;
  std::vector<SubCondition> subConditions;
  // The value is bound when the statement runs: the text holds "?" in its place ("=" or LIKE only).
  bool placeholder = false;
};

// Levels numbered from 1: the conditions of a level are AND-ed, the levels OR-ed.
class WhereClause {
 public:
  // Level n must exist already or be the next one; anything else (and 0) throws.
  void AddLevel(std::uint32_t n);
  void AddCondition(const WhereCondition& condition);
  void AddConditionAtLevel(std::uint32_t n, const WhereCondition& condition);
  void AddComparison(std::u16string column, CompareOp op, std::u16string value);
  // The text a caller puts after " WHERE "; empty for an empty clause.
  std::u16string BuildSQL() const;
  std::unique_ptr<WhereClause> Copy() const { return std::make_unique<WhereClause>(*this); }

  std::size_t LevelCount() const { return levels_.size(); }
  const std::vector<std::vector<WhereCondition>>& Levels() const { return levels_; }

 private:
  std::vector<std::vector<WhereCondition>> levels_;
};

enum class JoinType : std::int32_t { Inner = 0, Outer = 1, Left = 2, Right = 3 };

struct JoinDef {
  JoinType type;
  std::u16string leftTable;
  std::u16string leftColumn;
  CompareOp op;
  std::u16string joinedTable;
  std::u16string joinedColumn;
};

enum class SortOrder : std::int32_t { Asc = 0, Desc = 1 };

struct OrderByDef {
  std::u16string column;
  SortOrder direction;
};

class SelectQuery {
 public:
  SelectQuery() = default;
  // A query carrying a ready statement and the columns its result rows hold.
  SelectQuery(std::u16string text, std::vector<const ColumnDef*> columns);
  SelectQuery(const SelectQuery& other) = default;
  SelectQuery& operator=(const SelectQuery& other) = default;

  // Empties the lists and clauses; top count, percent, text and the raw flag stay.
  void Reset();
  // Replaces the select list by one descriptor that the query owns from now on.
  void SetColumn(ColumnDef* column);
  void SetColumn(std::unique_ptr<ColumnDef> column);
  // Replaces the select list by descriptors the caller keeps alive while the query is used.
  void SetColumns(const std::vector<const ColumnDef*>& columns);
  const std::vector<const ColumnDef*>& GetColumns() const { return columns_; }

  WhereCondition AddWhere(std::u16string column, CompareOp op, std::u16string value);
  WhereCondition Where(std::u16string column, std::u16string value, CompareOp op) {
    return AddWhere(std::move(column), op, std::move(value));
  }
  void AddWhereCondition(const WhereCondition& condition) { where.AddCondition(condition); }

  // The SELECT text (a raw query's own text); also kept as the query's text.
  std::u16string BuildSQL();
  // The text BuildSQL would give with that WHERE clause in place of the query's own; not kept.
  std::u16string BuildSQLWhere(const WhereClause& filter) const;
  bool IsRaw() const { return raw_; }
  const std::u16string& GetText() const { return text_; }

  bool distinct = false;
  // Read to decide a write of the same transaction: on SQL Server the rows read, and the range where a
  // missing one would be, stay locked to other such reads and to writers until the transaction ends, in
  // place of the dirty read every other query makes.
  bool lockForWrite = false;
  std::int32_t topCount = -1;  // -1: no TOP
  std::int32_t percent = 0;    // 1: the top count is a percentage
  std::vector<std::u16string> tables;
  std::vector<JoinDef> joins;
  WhereClause where;
  std::vector<OrderByDef> orderBy;
  std::vector<std::u16string> groupBy;
  WhereClause having;

 private:
  std::vector<const ColumnDef*> columns_;
  std::vector<std::shared_ptr<ColumnDef>> owned_;  // descriptors given by SetColumn
  std::u16string text_;
  bool raw_ = false;
};

}  // namespace KestravaDL
