#include "client/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/jsonx.h"

namespace corvane::client {
namespace {

std::vector<std::string> IDs(const std::vector<Model>& models) {
  std::vector<std::string> ids;
  for (const Model& m : models) {
    ids.push_back(m.ID);
  }
  return ids;
}

Model One(std::string_view entry) {
  auto models = DecodeModels(std::string(R"({"data":[)") + std::string(entry) + "]}");
  EXPECT_TRUE(models.has_value());
  EXPECT_EQ(models->size(), 1u) << entry;
  return models->empty() ? Model{} : models->front();
}

TEST(ModelsTest, DecodesEachShapeOfEntry) {
  struct Case {
    const char* Name;
    const char* Entry;
    Model Want;
  };
  const Case cases[] = {
      {"per-token prices as strings",
       R"({"id":"a/b","pricing":{"prompt":"0.000003","completion":"0.000015"}})",
       {"a/b", "", 0, 3, 15, {}, {}}},
      {"per-million prices, number and string",
       R"({"id":"a/b","pricing":{"prompt_per_1m":2.5,"completion_per_1m":"10"}})",
       {"a/b", "", 0, 2.5, 10, {}, {}}},
      {"per-million prompt alone leaves completion at 0",
       R"({"id":"a/b","pricing":{"prompt_per_1m":1,"completion":"0.5"}})",
       {"a/b", "", 0, 1, 0, {}, {}}},
      {"a present but null per-million prompt still selects that form",
       R"({"id":"a/b","pricing":{"prompt_per_1m":null,"prompt":"1","completion":"1"}})",
       {"a/b", "", 0, 0, 0, {}, {}}},
      {"pricing not an object", R"({"id":"a/b","pricing":[1,2]})", {"a/b", "", 0, 0, 0, {}, {}}},
      {"context as a string",
       R"({"id":"a/b","context_length":" 131072 "})",
       {"a/b", "", 131072, 0, 0, {}, {}}},
      {"context with a fraction is cut toward zero",
       R"({"id":"a/b","context_length":8191.9})",
       {"a/b", "", 8191, 0, 0, {}, {}}},
      {"context that no integer holds counts as unknown",
       R"({"id":"a/b","context_length":"1e300"})",
       {"a/b", "", 0, 0, 0, {}, {}}},
      {"empty display name falls back to name",
       R"({"id":"a/b","display_name":"","name":"Model B"})",
       {"a/b", "Model B", 0, 0, 0, {}, {}}},
      {"display name wins",
       R"({"id":"a/b","display_name":"Shown","name":"Other"})",
       {"a/b", "Shown", 0, 0, 0, {}, {}}},
      {"a name that is not text is empty",
       R"({"id":"a/b","display_name":7,"name":{}})",
       {"a/b", "", 0, 0, 0, {}, {}}},
      {"sealed_ok true and tools false",
       R"({"id":"a/b","sealed_ok":true,"supports_tools":false})",
       {"a/b", "", 0, 0, 0, true, false}},
      {"sealed_ok null is false, tools null unknown",
       R"({"id":"a/b","sealed_ok":null,"supports_tools":null})",
       {"a/b", "", 0, 0, 0, false, {}}},
      {"sealed_ok as a string is unknown",
       R"({"id":"a/b","sealed_ok":"true","supports_tools":1})",
       {"a/b", "", 0, 0, 0, {}, {}}},
      {"duplicate members: the last wins",
       R"({"id":"x","id":"a/b","context_length":1})",
       {"a/b", "", 1, 0, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(One(c.Entry), c.Want) << c.Name;
  }
}

TEST(ModelsTest, SkipsEntriesWithoutAUsableIDAndKeepsOrder) {
  auto models = DecodeModels(R"({"object":"list","data":[
      {"id":"z/first"},{"id":7},{"id":""},null,{"name":"no id"},{"id":"a/last","extra":[1]}]})");
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(IDs(*models), (std::vector<std::string>{"z/first", "a/last"}));

  for (const char* empty : {"{}", R"({"data":null})", "null", R"({"data":[]})"}) {
    auto none = DecodeModels(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST(ModelsTest, BadShapesFailAsAWhole) {
  struct Case {
    const char* Body;
    Error Cause;
  };
  const Case cases[] = {
      {"<html>", jsonx::ErrSyntax},
      {R"({"data":[{"id":"a"}]} trailing)", jsonx::ErrTrailingData},
      {"[]", jsonx::ErrType},
      {R"({"data":{"id":"a"}})", jsonx::ErrType},
      {R"({"data":[{"id":"a"},"b"]})", jsonx::ErrType},
      {"", jsonx::ErrSyntax},
  };
  for (const Case& c : cases) {
    auto models = DecodeModels(c.Body);
    ASSERT_FALSE(models.has_value()) << c.Body;
    EXPECT_TRUE(Is(models.error(), c.Cause)) << c.Body;
    EXPECT_EQ(models.error().Message(), "models: bad reply: " + c.Cause.Message());
  }
}

TEST(ModelsTest, NumberOfRawValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* Raw;
    double Want;
  };
  const Case cases[] = {
      {"2.5", 2.5},        {"-1e3", -1000},
      {R"("3")", 3},       {R"(" 0.5 ")", 0.5},
      {R"("0x1.8p1")", 3}, {R"("0x1.8")", 0},
      {R"(".5")", 0.5},    {R"("5.")", 5},
      {R"("1e")", 0},      {R"("abc")", 0},
      {R"("")", 0},        {R"("1,5")", 0},
      {R"("Inf")", inf},   {R"("-infinity")", -inf},
      {R"("1e400")", inf}, {R"("-1e400")", -inf},
      {"1e400", 0},        {"null", 0},
      {"true", 0},         {"{}", 0},
      {"[1]", 0},          {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Number(c.Raw), c.Want) << c.Raw;
  }
  EXPECT_TRUE(std::isnan(Number(R"("NaN")")));
  EXPECT_EQ(Number(R"("-nan")"), 0);
}

std::vector<Model> Catalogue() {
  return {
      {"openai/gpt-4o", "GPT-4o", 128000, 2.5, 10, true, true},
      {"openai/gpt-4o-mini", "GPT-4o mini", 128000, 0.15, 0.6, true, true},
      {"meta/llama-3", "Llama 3", 8192, 0, 0, {}, false},
      {"Ünï/model", "Ärger", 0, 1, 1, {}, {}},
  };
}

TEST(ModelsTest, FuzzyModels) {
  const auto models = Catalogue();
  struct Case {
    const char* Search;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"gpt4o", {"openai/gpt-4o", "openai/gpt-4o-mini"}},
      {"GPT4O", {"openai/gpt-4o", "openai/gpt-4o-mini"}},
      {"  OpenAI/GPT-4o ", {"openai/gpt-4o"}},  // exact ID wins alone
      {"mini", {"openai/gpt-4o-mini"}},
      {"llama3", {"meta/llama-3"}},  // through the space and the name
      {"äRGER", {"Ünï/model"}},      // case folded beyond ASCII
      {"ünï/MODEL", {"Ünï/model"}},
      {"zzz", {}},
      {"o4tpg", {}},  // right characters, wrong order
      {"", {"openai/gpt-4o", "openai/gpt-4o-mini", "meta/llama-3", "Ünï/model"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(FuzzyModels(models, c.Search)), c.Want) << c.Search;
  }
}

TEST(ModelsTest, FilterAndSort) {
  const auto models = Catalogue();
  EXPECT_EQ(IDs(FilterModels(models, "LLAMA")), (std::vector<std::string>{"meta/llama-3"}));
  EXPECT_EQ(IDs(FilterModels(models, "-3 ll")), (std::vector<std::string>{"meta/llama-3"}));
  EXPECT_EQ(IDs(FilterModels(models, "mini")), (std::vector<std::string>{"openai/gpt-4o-mini"}));
  EXPECT_EQ(IDs(FilterModels(models, "gpt ")).size(), 0u);  // the filter is not trimmed
  EXPECT_EQ(FilterModels(models, "").size(), models.size());

  std::vector<Model> many = {
      {"c", "", 0, 2, 2, {}, {}},
      {"a", "", 8, 2, 1, {}, {}},
      {"b", "", 8, 0, 3, {}, {}},
      {"d", "", 9, std::nan(""), 0, {}, {}},
  };
  struct Case {
    ModelSort Key;
    bool Reverse;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {ModelSort::kID, false, {"a", "b", "c", "d"}},
      {ModelSort::kID, true, {"d", "c", "b", "a"}},
      {ModelSort::kInput, false, {"b", "d", "a", "c"}},  // unknown and NaN count as 0
      {ModelSort::kOutput, false, {"d", "a", "c", "b"}},
      {ModelSort::kContext, false, {"d", "a", "b", "c"}},
      {ModelSort::kContext, true, {"c", "b", "a", "d"}},
  };
  for (const Case& c : cases) {
    auto sorted = many;
    SortModels(sorted, c.Key, c.Reverse);
    EXPECT_EQ(IDs(sorted), c.Want) << static_cast<int>(c.Key) << c.Reverse;
  }
  std::vector<std::string_view> names;
  for (const ModelSortName& sort : ModelSortNames()) {
    names.push_back(sort.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"id", "input", "output", "context"}));
}

TEST(ModelsTest, Labels) {
  const std::pair<std::int64_t, const char*> contexts[] = {
      {-5, "-"},         {0, "-"},         {1, "1"},          {999, "999"},
      {1000, "1K"},      {1499, "1K"},     {1500, "2K"},      {128000, "128K"},
      {131072, "131K"},  {999499, "999K"}, {999500, "1M"},    {1048576, "1M"},
      {1949999, "1.9M"}, {1950000, "2M"},  {2500000, "2.5M"}, {INT64_MAX, "9223372036854.8M"},
  };
  for (const auto& [n, want] : contexts) {
    EXPECT_EQ(ContextLabel(n), want) << n;
  }
  const std::pair<double, const char*> prices[] = {
      {3, "$3.00"},
      {0.15, "$0.15"},
      {2.5, "$2.50"},
      {1.2345678, "$1.234568"},
      {0.0000001, "$0.000001"},
      {0, "-"},
      {-1, "-"},
      {std::nan(""), "-"},
      {9e12, "$9000000000000.00"},
      {9.1e12, "-"},
      {std::numeric_limits<double>::infinity(), "-"},
      {0.000003 * 1e6, "$3.00"},
  };
  for (const auto& [p, want] : prices) {
    EXPECT_EQ(USDLabel(p), want) << p;
  }
  Model m;
  EXPECT_EQ(ToolsLabel(m), "yes");
  m.SupportsTools = true;
  EXPECT_EQ(ToolsLabel(m), "yes");
  m.SupportsTools = false;
  EXPECT_EQ(ToolsLabel(m), "no tools");
}

TEST(ModelsTest, SelectedModelsJSONKeepsTheGatewaysEntries) {
  const std::string reply = R"({"object":"list","first_id":"x","data":[
      {"id":"b","zeta":{"k": [1, 2.50]},"alpha":1e2},
      {"id":"a","name":"A"},
      {"id":"b","name":"second b"}],"has_more":false})";
  auto models = DecodeModels(reply);
  ASSERT_TRUE(models.has_value());
  std::vector<Model> selected = {(*models)[1], (*models)[0]};  // a, then b
  EXPECT_EQ(SelectedModelsJSON(reply, selected),
            R"({"data":[{"id":"a","name":"A"},{"id":"b","name":"second b"}],)"
            R"("first_id":"a","has_more":false,"last_id":"b","object":"list"})");
  EXPECT_EQ(SelectedModelsJSON(reply, {}),
            R"({"data":[],"first_id":null,"has_more":false,"last_id":null,"object":"list"})");
  // Values deeper than the entry's members are copied as received, only white space removed.
  EXPECT_EQ(
      SelectedModelsJSON(R"({"data":[{"id":"b","zeta":{"k": [1, 2.50]},"alpha":1e2}]})",
                         std::span<const Model>(&(*models)[0], 1)),
      R"({"data":[{"alpha":1e2,"id":"b","zeta":{"k":[1,2.50]}}],"first_id":"b","last_id":"b"})");
}

}  // namespace
}  // namespace corvane::client
