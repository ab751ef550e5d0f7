// The owning handle's reference counting, on a counted stand-in object.

#include <gtest/gtest.h>

#include "tarnwick/webgpu/handle.h"

namespace {

struct FakeImpl {
  int refs = 1;
};
using Fake = FakeImpl*;

void add_ref(Fake f) { ++f->refs; }
void release(Fake f) { --f->refs; }

using FakeHandle = tarnwick::webgpu::Handle<Fake, &add_ref, &release>;

TEST(Handle, AdoptTakesOverTheReferenceAndGivesItBack) {
  FakeImpl object;
  {
    FakeHandle h = FakeHandle::adopt(&object);
    EXPECT_EQ(object.refs, 1);
    EXPECT_TRUE(h);
    EXPECT_EQ(h.get(), &object);
  }
  EXPECT_EQ(object.refs, 0);
}

TEST(Handle, RetainAddsAReferenceOfItsOwn) {
  FakeImpl object;
  {
    FakeHandle h = FakeHandle::retain(&object);
    EXPECT_EQ(object.refs, 2);
  }
  EXPECT_EQ(object.refs, 1);
}

TEST(Handle, CopiesCountAndMovesDoNot) {
  FakeImpl object;
  {
    FakeHandle a = FakeHandle::adopt(&object);
    FakeHandle b = a;
    EXPECT_EQ(object.refs, 2);
    FakeHandle c = std::move(a);
    EXPECT_EQ(object.refs, 2);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    EXPECT_EQ(b, c);
    FakeHandle d;
    d = b;
    EXPECT_EQ(object.refs, 3);
    d = std::move(c);
    EXPECT_EQ(object.refs, 2);
  }
  EXPECT_EQ(object.refs, 0);
}

TEST(Handle, AssigningItselfOrOverAnotherObjectKeepsCountsRight) {
  FakeImpl first;
  FakeImpl second;
  {
    FakeHandle a = FakeHandle::adopt(&first);
    FakeHandle& alias = a;
    a = alias;
    EXPECT_EQ(first.refs, 1);
    a = std::move(alias);
    EXPECT_EQ(first.refs, 1);
    EXPECT_TRUE(a);

    FakeHandle b = FakeHandle::adopt(&second);
    a = b;
    EXPECT_EQ(first.refs, 0);
    EXPECT_EQ(second.refs, 2);
  }
  EXPECT_EQ(second.refs, 0);
}

TEST(Handle, DetachHandsTheReferenceOverAndResetGivesItBack) {
  FakeImpl object;
  FakeHandle h = FakeHandle::adopt(&object);
  Fake raw = h.detach();
  EXPECT_FALSE(h);
  EXPECT_EQ(raw, &object);
  EXPECT_EQ(object.refs, 1);

  FakeHandle again = FakeHandle::adopt(raw);
  again.reset();
  EXPECT_FALSE(again);
  EXPECT_EQ(object.refs, 0);
}

TEST(Handle, EmptyHandlesCallNothing) {
  // add_ref and release would dereference a null object.
  FakeHandle empty;
  FakeHandle copy = empty;
  FakeHandle retained = FakeHandle::retain(nullptr);
  copy = retained;
  copy.reset();
  EXPECT_FALSE(empty);
  EXPECT_FALSE(copy);
  EXPECT_FALSE(retained);
}

}  // namespace
