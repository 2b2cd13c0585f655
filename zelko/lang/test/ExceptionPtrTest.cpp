#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/lang/ExceptionPtr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Unrelated {
  virtual ~Unrelated() = default;
};

struct ThrowsInCtor {
  explicit ThrowsInCtor(int) { throw std::bad_alloc(); }
};

std::atomic<int> liveCustom{0};
struct Custom : std::runtime_error {
  explicit Custom(std::string s) : std::runtime_error(std::move(s)) { ++liveCustom; }
  Custom(Custom const& o) : std::runtime_error(o) { ++liveCustom; }
  ~Custom() override { --liveCustom; }
};

} // namespace

TEST(CurrentException, EmptyOutsideHandlerSharedInside) {
  EXPECT_FALSE(zelko::current_exception());
  try {
    throw std::runtime_error("x");
  } catch (...) {
    auto ep = zelko::current_exception();
    ASSERT_TRUE(ep);
    EXPECT_EQ(zelko::exception_ptr_use_count(ep), 2);
    EXPECT_EQ(ep, std::current_exception());
  }
}

TEST(CurrentException, RethrownPointerGivesSameObject) {
  auto original = std::make_exception_ptr(std::logic_error("y"));
  try {
    std::rethrow_exception(original);
  } catch (...) {
    auto ep = zelko::current_exception();
    EXPECT_EQ(ep, original);
    EXPECT_EQ(zelko::detail::exception_ptr_get_object_(ep, nullptr),
              zelko::detail::exception_ptr_get_object_(original, nullptr));
  }
}

TEST(ExceptionPtr, UseCountAndUnique) {
  std::exception_ptr empty;
  EXPECT_EQ(zelko::exception_ptr_use_count(empty), 0);
  EXPECT_FALSE(zelko::exception_ptr_unique(empty));
  auto ep = zelko::make_exception_ptr_with(std::in_place_type<std::runtime_error>, "z");
  EXPECT_TRUE(zelko::exception_ptr_unique(ep));
  auto copy = ep;
  EXPECT_EQ(zelko::detail::exception_ptr_use_count_(ep), 2);
  EXPECT_FALSE(zelko::exception_ptr_unique(ep));
}

TEST(ExceptionPtr, MadePointerRethrowsAndDestroys) {
  {
    auto ep = zelko::make_exception_ptr_with(std::in_place_type<Custom>, std::string("made"));
    EXPECT_EQ(liveCustom.load(), 1);
    try {
      std::rethrow_exception(ep);
    } catch (Custom const& c) {
      EXPECT_STREQ(c.what(), "made");
    }
  }
  EXPECT_EQ(liveCustom.load(), 0);
}

TEST(ExceptionPtr, ThrowingConstructorYieldsItsException) {
  auto ep = zelko::make_exception_ptr_with(std::in_place_type<ThrowsInCtor>, 1);
  ASSERT_TRUE(ep);
  EXPECT_EQ(*zelko::detail::exception_ptr_get_type_(ep), typeid(std::bad_alloc));
  EXPECT_THROW(std::rethrow_exception(ep), std::bad_alloc);
}

TEST(ExceptionHelpers, Inspection) {
  auto rt = std::make_exception_ptr(std::runtime_error("x"));
  auto* obj = zelko::detail::exception_ptr_get_object_(rt, nullptr);
  EXPECT_EQ(zelko::detail::exception_ptr_get_object_(rt, &typeid(std::exception)), obj);
  EXPECT_EQ(zelko::detail::exception_ptr_get_object_(rt, &typeid(Unrelated)), nullptr);
  EXPECT_EQ(zelko::detail::exception_ptr_get_object_(std::exception_ptr(), &typeid(int)), nullptr);
  EXPECT_EQ(zelko::detail::exception_ptr_get_type_(std::exception_ptr()), nullptr);
  EXPECT_EQ(*zelko::detail::exception_ptr_get_type_(rt), typeid(std::runtime_error));
  EXPECT_TRUE(zelko::detail::exception_ptr_access_rt_());
  EXPECT_EQ(zelko::detail::exception_ptr_access_rt_cache_, 1);
}

TEST(ExceptionHelpers, ExceptionStrTable) {
  struct Case {
    std::exception_ptr ptr;
    std::string expected;
  };
  Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("x")), "std::runtime_error: x"},
      {std::make_exception_ptr(42), "int"},
      {std::exception_ptr(), "<unknown exception>"},
      {std::make_exception_ptr(Custom("c")), "(anonymous namespace)::Custom: c"},
  };
  auto text = [](zelko::zqstring const& s) { return std::string(s.data(), s.size()); };
  for (auto& c : cases) {
    EXPECT_EQ(text(zelko::exceptionStr(c.ptr)), c.expected);
  }
  EXPECT_EQ(text(zelko::exceptionStr(std::logic_error("l"))), "std::logic_error: l");
}

TEST(ExceptionHelpers, UncaughtCountAndGlobals) {
  EXPECT_EQ(*zelko::detail::uncaught_exceptions_ptr(), 0u);
  EXPECT_EQ(zelko::detail::cxa_get_globals(), zelko::detail::cxa_get_globals());
  static unsigned result = 0;
  struct Probe {
    ~Probe() { result = *zelko::detail::uncaught_exceptions_ptr(); }
  };
  try {
    Probe p;
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(result, 1u);
}

TEST(ExceptionHelpers, ThrowSystemErrorExplicit) {
  try {
    zelko::throwSystemErrorExplicit(4, "read");
    FAIL();
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code().value(), 4);
    EXPECT_EQ(&e.code().category(), &std::system_category());
    EXPECT_EQ(std::string(e.what()), "read: " + std::system_category().message(4));
  }
}

TEST(ExceptionSharedString, StateHoldsLengthAndText) {
  zelko::exception_shared_string a("", 0);
  zelko::exception_shared_string b("12345678", 8);
  for (auto* s : {&a, &b}) {
    auto tagged = *reinterpret_cast<const std::uintptr_t*>(s);
    EXPECT_NE(tagged >> 63, 0u);
    auto const* st = zelko::exception_shared_string::to_state(tagged);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(zelko::exception_shared_string::from_state(st), s->what());
    EXPECT_EQ(st->size, std::strlen(s->what()));
    EXPECT_EQ(st->refs.load(), 0);
  }
  EXPECT_EQ(zelko::exception_shared_string::from_state(nullptr), nullptr);
}

TEST(ExceptionSharedString, LiteralAndFillForms) {
  static const char lit[] = "literal";
  zelko::exception_shared_string l(lit);
  EXPECT_EQ(l.what(), lit);
  EXPECT_EQ(zelko::exception_shared_string::to_state(reinterpret_cast<std::uintptr_t>(lit)), nullptr);
  zelko::exception_shared_string f(
      3, [](void* ctx, char* buf, std::size_t n) { std::memset(buf, *static_cast<char*>(ctx), n); },
      const_cast<char*>("q"));
  EXPECT_STREQ(f.what(), "qqq");
}

TEST(ExceptionSharedString, CopiesFreeOnceInAnyOrder) {
  // Under ASan a double free or a leak here fails the test.
  for (int order = 0; order < 24; ++order) {
    std::vector<std::unique_ptr<zelko::exception_shared_string>> v;
    v.push_back(std::make_unique<zelko::exception_shared_string>("shared", 6));
    for (int i = 0; i < 3; ++i) {
      v.push_back(std::make_unique<zelko::exception_shared_string>(*v[0]));
    }
    int perm[4] = {0, 1, 2, 3};
    for (int k = 0; k < order; ++k) {
      std::next_permutation(perm, perm + 4);
    }
    for (int i : perm) {
      EXPECT_STREQ(v[i]->what(), "shared");
      v[i].reset();
    }
  }
}

TEST(ExceptionSharedString, MoveLeavesEmptyLiteral) {
  zelko::exception_shared_string a("abc", 3);
  zelko::exception_shared_string b("", 0);
  b = std::move(a);
  EXPECT_STREQ(b.what(), "abc");
  EXPECT_STREQ(a.what(), "");
  EXPECT_EQ(zelko::exception_shared_string::to_state(
                *reinterpret_cast<const std::uintptr_t*>(&a)), nullptr);
  zelko::exception_shared_string c(std::move(b));
  EXPECT_STREQ(c.what(), "abc");
  c = c;
  EXPECT_STREQ(c.what(), "abc");
}

TEST(ExceptionSharedString, ConcurrentCopiesAndReleases) {
  zelko::exception_shared_string root("concurrent", 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        zelko::exception_shared_string a(root);
        zelko::exception_shared_string b(a);
        a = b;
        ASSERT_EQ(b.what()[0], 'c');
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  auto const* st = zelko::exception_shared_string::to_state(*reinterpret_cast<const std::uintptr_t*>(&root));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->refs.load(), 0);
}
