// The session record's owned parts: the coordination stores made with it, the
// renderer and footer state it frees, the repository-map cache made only once
// caching is on, and the picker host hooks a session pointer answers.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/agent_access.h"
#include "agent/session.h"

namespace {

struct SessionPtr {
  morvek_session_t *s = morvek_session_new(nullptr);
  ~SessionPtr() { morvek_session_free(s); }
};

TEST(Session, CoordinationStoresComeWithTheSession) {
  SessionPtr p;
  ASSERT_NE(p.s, nullptr);
  morvek_coord_shared_t *shared = morvek_session_shared(p.s);
  morvek_coord_t *coord = morvek_session_coord(p.s);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(coord, nullptr);
  EXPECT_EQ(shared->capacity, 128u);
  EXPECT_EQ(coord->capacity, 256u);
  EXPECT_EQ(coord->barrier_capacity, 16u);
  // Entries and queued events left at the end are freed with the session.
  EXPECT_EQ(morvek_coord_shared_set(shared, "k", "v"), 0);
  morvek_coord_event_t ev{};
  ev.payload = const_cast<char *>("left behind");
  EXPECT_EQ(morvek_coord_post(coord, &ev), 0);
  // Tools reach the same two stores through the agent access table.
  EXPECT_EQ(morvek_agent_access()->shared_store(p.s), shared);
  EXPECT_EQ(morvek_agent_access()->coordinator(p.s), coord);
  EXPECT_EQ(morvek_agent_access()->shared_store(nullptr), nullptr);
  EXPECT_EQ(morvek_session_shared(nullptr), nullptr);
  EXPECT_EQ(morvek_session_coord(nullptr), nullptr);
}

TEST(Session, BorrowedArenaOutlivesTheSession) {
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_session_t *s = morvek_session_new(a);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owns_arena, 0);
  morvek_session_free(s);
  EXPECT_NE(morvek_arena_alloc(a, 16), nullptr);
  morvek_arena_free(a);
}

TEST(Session, RendererAndFooterAreOwned) {
  SessionPtr p;
  EXPECT_EQ(morvek_session_renderer(p.s), nullptr);
  EXPECT_EQ(morvek_session_footer(p.s), nullptr);
  morvek_ui_state_t *st = morvek_ui_state_new();
  ASSERT_NE(st, nullptr);
  morvek_session_set_renderer(p.s, st);
  auto *footer = static_cast<morvek_footer_state_t *>(calloc(1, sizeof(morvek_footer_state_t)));
  morvek_session_set_footer(p.s, footer);
  EXPECT_EQ(morvek_session_renderer(p.s), st);
  EXPECT_EQ(morvek_session_footer(p.s), footer);
  // Freed with the session: the leak checker of the sanitizer build sees any miss.
}

TEST(Session, RepomapCacheIsMadeOnlyOnceEnabled) {
  SessionPtr p;
  EXPECT_EQ(p.s->repomap_enabled, 0);
  EXPECT_EQ(morvek_session_repomap_cache(p.s), nullptr);
  morvek_session_enable_repomap(p.s);
  EXPECT_EQ(p.s->repomap_enabled, 1);
  EXPECT_EQ(p.s->repomap, nullptr);
  morvek_mutex_lock(morvek_session_mutex(p.s));
  morvek_repomap_cache_t *c = morvek_session_repomap_cache(p.s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(morvek_session_repomap_cache(p.s), c);
  morvek_mutex_unlock(morvek_session_mutex(p.s));
  morvek_session_enable_repomap(p.s);  // once only: the cache stays
  EXPECT_EQ(p.s->repomap, c);
}

int g_footer_calls;
int footer_rows(void *) {
  g_footer_calls++;
  return 3;
}

TEST(Session, PickerHostHooks) {
  SessionPtr p;
  const morvek_picker_host_hooks_t *h = morvek_session_picker_hooks();
  ASSERT_NE(h, nullptr);
  h->set_resize_flag(p.s, 1);
  EXPECT_EQ(morvek_session_picker_active(p.s), 1);
  EXPECT_EQ(h->resize_flag(p.s), 1);
  h->set_resize_flag(p.s, 0);
  EXPECT_EQ(h->resize_flag(p.s), 0);
  EXPECT_EQ(h->reserved_rows(p.s), 0);  // no footer-rows callback
  morvek_session_set_footer_rows_fn(p.s, footer_rows);
  EXPECT_EQ(h->reserved_rows(p.s), 3);
  EXPECT_EQ(g_footer_calls, 1);
  EXPECT_EQ(h->resize_flag(nullptr), 0);
  EXPECT_EQ(h->reserved_rows(nullptr), 0);
}

}  // namespace
