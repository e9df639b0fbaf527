#include "database/query.h"

#include <stdexcept>
#include <string>

#include "database/provider.h"
#include "platform/text/utf.h"

namespace KestravaDL {

namespace {

std::u16string Decimal(std::int64_t value) { return kes::text::toUtf16(std::to_string(value)); }

// Drops every "," at the end of the text.
void TrimCommas(std::u16string& text) {
  while (!text.empty() && text.back() == u',') text.pop_back();
}

void DropLast(std::u16string& text, std::size_t count) { text.resize(text.size() > count ? text.size() - count : 0); }

}  // namespace

std::u16string WhereCondition::ToSQL(CompareOp op, std::u16string_view column, std::u16string_view value) {
  std::u16string c(column);
  if (value.empty()) {
    switch (op) {
      case CompareOp::Equal: return c + u" IS NULL";
      case CompareOp::NotEqual: return u"NOT " + c + u" IS NULL";
      case CompareOp::EqualText: return c + u" = ''";
      default:
        throw std::runtime_error("Cannot use comparison operator " + std::to_string(static_cast<std::int32_t>(op)) +
                                 " for NULL values of " + kes::text::toUtf8(column));
    }
  }
  std::u16string v(value);
  switch (op) {
    case CompareOp::Equal: return c + u" = " + v;
    case CompareOp::NotEqual: return c + u" <> " + v;
    case CompareOp::Like: return c + u" LIKE '" + EscapeTextForProvider(v) + u"'";
    case CompareOp::NotLike: return u"NOT " + c + u" LIKE '" + EscapeTextForProvider(v) + u"'";
    case CompareOp::Greater: return c + u" > " + v;
    case CompareOp::GreaterOrEqual: return c + u" >= " + v;
    case CompareOp::Less: return c + u" < " + v;
    case CompareOp::LessOrEqual: return c + u" <= " + v;
    case CompareOp::In: return c + u" IN (" + v + u")";
    case CompareOp::EqualText: return c + u" = " + QuoteText(v);
    case CompareOp::NotIn: return c + u" NOT IN (" + v + u")";
  }
  return {};
}

void WhereClause::AddLevel(std::uint32_t n) {
  if (n == 0 || n > levels_.size() + 1) {
    throw std::runtime_error("Level " + std::to_string(n) + " not allowed because level " +
                             std::to_string(static_cast<std::uint32_t>(n - 1)) + " does not exist.");
  }
  if (n == levels_.size() + 1) levels_.emplace_back();
}

void WhereClause::AddCondition(const WhereCondition& condition) { AddConditionAtLevel(1, condition); }

void WhereClause::AddConditionAtLevel(std::uint32_t n, const WhereCondition& condition) {
  AddLevel(n);
  levels_[n - 1].push_back(condition);
}

void WhereClause::AddComparison(std::u16string column, CompareOp op, std::u16string value) {
  AddCondition(WhereCondition(std::move(column), op, std::move(value)));
}

std::u16string WhereClause::BuildSQL() const {
  std::u16string out;
  for (const auto& level : levels_) {
    std::u16string joined;
    for (const WhereCondition& c : level) {
      std::u16string text = c.placeholder ? c.column + (c.op == CompareOp::Like ? u" LIKE ?" : u" = ?")
                                          : WhereCondition::ToSQL(c.op, c.column, c.value);
      for (const SubCondition& sub : c.subConditions) {
        if (sub.conjunction == Conjunction::And) text += u" AND ";
        else if (sub.conjunction == Conjunction::Or) text += u" OR ";
        text += WhereCondition::ToSQL(sub.op, c.column, sub.value);
      }
      joined += u"(" + text + u") AND ";
    }
    DropLast(joined, 5);
    out += level.size() < 2 ? u" " + joined + u" " : u" (" + joined + u") ";
    out += u"OR";
  }
  DropLast(out, 2);
  return out;
}

SelectQuery::SelectQuery(std::u16string text, std::vector<const ColumnDef*> columns)
    : columns_(std::move(columns)), text_(std::move(text)), raw_(true) {}

void SelectQuery::Reset() {
  distinct = false;
  columns_.clear();
  owned_.clear();
  tables.clear();
  joins.clear();
  orderBy.clear();
  groupBy.clear();
  where = WhereClause();
  having = WhereClause();
}

void SelectQuery::SetColumn(ColumnDef* column) { SetColumn(std::unique_ptr<ColumnDef>(column)); }

void SelectQuery::SetColumn(std::unique_ptr<ColumnDef> column) {
  columns_.clear();
  owned_.clear();
  owned_.emplace_back(std::move(column));
  columns_.push_back(owned_.back().get());
}

void SelectQuery::SetColumns(const std::vector<const ColumnDef*>& columns) {
  columns_ = columns;
  owned_.clear();
}

WhereCondition SelectQuery::AddWhere(std::u16string column, CompareOp op, std::u16string value) {
  WhereCondition condition(std::move(column), op, std::move(value));
  where.AddCondition(condition);
  return condition;
}

std::u16string SelectQuery::BuildSQL() {
  if (raw_) return text_;
  text_ = BuildSQLWhere(where);
  return text_;
}

std::u16string SelectQuery::BuildSQLWhere(const WhereClause& filter) const {
  if (raw_) return text_;
  std::u16string sql = u"SELECT ";
  if (distinct) sql += u"DISTINCT ";

  if (topCount == -1) {
    sql += u" ";
  } else if (!(topCount == 100 && percent == 1)) {
    sql += u"TOP " + Decimal(topCount);
    if (percent == 1) sql += u" PERCENT";
    sql += u" ";
  }

  if (columns_.empty()) {
    if (tables.size() == 1) sql += tables.front() + u".";
    sql += u"*";
  } else {
    for (const ColumnDef* c : columns_) sql += c->Name() + u",";
    TrimCommas(sql);
    sql += u" ";
  }

  if (!tables.empty()) {
    sql += u" FROM ";
    const char16_t* hint = IsSqliteProvider() ? u"" : lockForWrite ? u" WITH (UPDLOCK, HOLDLOCK) " : u" WITH (NOLOCK) ";
    for (const std::u16string& t : tables) sql += t + hint + u",";
    TrimCommas(sql);
    sql += u" ";
  }

  static const char16_t* const kJoinTexts[] = {u"INNER JOIN", u"OUTER JOIN", u"LEFT JOIN", u"RIGHT JOIN"};
  for (const JoinDef& j : joins) {
    const auto type = static_cast<std::uint32_t>(j.type);
    if (type < 4) sql += kJoinTexts[type];
    sql += u" " + j.joinedTable + u" ON " +
           WhereCondition::ToSQL(j.op, j.leftTable + u"." + j.leftColumn, j.joinedTable + u"." + j.joinedColumn) + u" ";
  }

  if (filter.LevelCount() > 0) sql += u" WHERE " + filter.BuildSQL();

  if (!groupBy.empty()) {
    sql += u" GROUP BY ";
    for (const std::u16string& g : groupBy) sql += g + u",";
    TrimCommas(sql);
    sql += u" ";
  }

  if (having.LevelCount() > 0) {
    if (groupBy.empty()) throw std::runtime_error("Having statement was set without Group By");
    sql += u" HAVING " + having.BuildSQL();
  }

  if (!orderBy.empty()) {
    sql += u" ORDER BY ";
    for (const OrderByDef& o : orderBy) {
      sql += o.column;
      if (o.direction == SortOrder::Asc) sql += u" ASC";
      else if (o.direction == SortOrder::Desc) sql += u" DESC";
      sql += u",";
    }
    TrimCommas(sql);
    sql += u" ";
  }
  return sql;
}

}  // namespace KestravaDL
