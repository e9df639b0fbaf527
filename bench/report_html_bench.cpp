// The JavaScript data array of a report table (cells quoted as the table stores them, then the array
// text) for 100,000 and 1,000,000 cells, beside QString::toHtmlEscaped over the same cells in the same
// run. Items are cells, so the per-cell cost of both shows whether it stays flat as the table grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QString>

#include "platform/text/qstring.h"
#include "scopeaction/reports/datatable.h"
#include "scopeaction/reports/htmltemplate.h"

namespace {

using nsScopeActionReportGenerator::CDataTable;
using nsScopeActionReportGenerator::CSAHtmlTemplate;

constexpr int kColumns = 10;

struct Template : CSAHtmlTemplate {
  using CSAHtmlTemplate::htmlMakeJavaArray;
};

// Cells like an inventory's: names, paths, numbers, the odd quote, ampersand or angle bracket.
std::vector<std::u16string> Cells(int count) {
  std::vector<std::u16string> cells;
  cells.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    QString text;
    switch (i % 5) {
      case 0: text = QStringLiteral("WS%1.kestrava.example").arg(i); break;
      case 1: text = QStringLiteral("C:\\Program Files\\App %1\\app.exe").arg(i); break;
      case 2: text = QString::number(i * 37); break;
      case 3: text = QStringLiteral("O'Neil & Sons \"Tools\" <%1>").arg(i); break;
      default: text = QStringLiteral("Service %1 is running").arg(i); break;
    }
    cells.push_back(text.toStdU16String());
  }
  return cells;
}

void JavaArray(benchmark::State& state) {
  const std::vector<std::u16string> cells = Cells(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CDataTable table;
    for (int c = 0; c < kColumns; ++c) table.addColumn(u"Column");
    for (std::size_t i = 0; i < cells.size(); ++i) {
      table.addRowData(static_cast<int>(i / kColumns), static_cast<int>(i % kColumns), cells[i].c_str());
    }
    const QString array = Template::htmlMakeJavaArray(u"data", &table, true, false);
    benchmark::DoNotOptimize(array.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void QtHtmlEscaped(benchmark::State& state) {
  const std::vector<std::u16string> cells = Cells(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    QString out;
    for (const std::u16string& cell : cells) {
      out += kes::text::toQString(cell).toHtmlEscaped();
      out += u',';
    }
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(JavaArray)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(QtHtmlEscaped)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
