// Passes over the observations (or the clusters, or the events) in fixed
// chunks, shared among threads.  The rows 0 .. n-1 are cut into chunks of
// RowPlan::chunk rows whatever the number of threads; a sum is formed chunk
// by chunk and the chunks' partial sums are added in chunk order, so every
// double depends on the chunk size alone and a chain is the same bit for
// bit on 1 thread or on several.  The bodies run off R's thread: pure
// arithmetic on the records' arrays, no R call, no allocation, nothing that
// throws.  Without OpenMP the chunks run one after another on R's thread,
// with the same doubles.
#ifndef ORVANE_HOST_ROWS_H
#define ORVANE_HOST_ROWS_H

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "host/services.h"

struct RowPlan {
  int chunk;    // rows a chunk, at least 1
  int threads;  // at least 1
};

inline int RowChunks(const RowPlan *plan, int n) {
  return n <= 0 ? 0 : 1 + (n - 1) / plan->chunk;
}

// body(c, begin, end) for each chunk c = [begin, end) of 0 .. n-1.
// One thread, or one chunk, runs the chunks in order on R's thread without
// entering a parallel region at all: the OpenMP runtime makes and frees a
// team (with its locks) even for a region it runs on one thread, which
// costs more than a pass over a few hundred rows.
template <class Body>
void ForEachChunk(const RowPlan *plan, int n, Body body) {
  const int count = RowChunks(plan, n);
  const int size = plan->chunk;
  auto chunk = [&](int c) {
    const int begin = c * size;
    body(c, begin, n - begin < size ? n : begin + size);
  };
  if (plan->threads <= 1 || count <= 1) {
    for (int c = 0; c < count; c++) chunk(c);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(plan->threads)
#endif
  for (int c = 0; c < count; c++) chunk(c);
}

// produce(i) for i = 0 .. n-1 in order on R's thread (it may call R, for
// random numbers), and body(c, begin, end) for each chunk c of 0 .. n-1
// once produce has run for the chunk's indices.  With several threads
// (OpenMP) the other threads take the chunks as they become ready while
// R's thread goes on producing, which then takes the chunks left, so that
// the work of the chunks hides behind the producing loop.  body may read
// what produce wrote for its own chunk only, and is held to the rules of
// the other passes; produce writes nothing a body reads but its own
// outputs.  The doubles are those of every produce(i) followed by every
// chunk in order.
template <class Produce, class Body>
void ProduceChunks(const RowPlan *plan, int n, Produce produce, Body body) {
  const int count = RowChunks(plan, n);
  const int size = plan->chunk;
  auto chunk = [&](int c) {
    const int begin = c * size;
    body(c, begin, n - begin < size ? n : begin + size);
  };
#ifdef _OPENMP
  if (plan->threads > 1 && count > 1) {
    std::atomic<int> ready(0), next(0);
#pragma omp parallel num_threads(plan->threads)
    {
      if (omp_get_thread_num() == 0) {
        for (int c = 0; c < count; c++) {
          const int end = n - c * size < size ? n : (c + 1) * size;
          for (int i = c * size; i < end; i++) produce(i);
          ready.store(c + 1, std::memory_order_release);
        }
      }
      // A thread ahead of the draws sleeps (a chunk of draws takes a few
      // hundred microseconds) rather than spin on a machine that others
      // share.
      for (int c = next.fetch_add(1); c < count; c = next.fetch_add(1)) {
        while (ready.load(std::memory_order_acquire) <= c)
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        chunk(c);
      }
    }
    return;
  }
#endif
  for (int i = 0; i < n; i++) produce(i);
  for (int c = 0; c < count; c++) chunk(c);
}

// body(begin, end) for each chunk; the chunks write disjoint rows.
template <class Body>
void RowPass(const RowPlan *plan, int n, Body body) {
  ForEachChunk(plan, n, [&](int, int b, int e) { body(b, e); });
}

// width sums at once: body(begin, end, acc) sets a chunk's contributions
// in acc (width entries); sums[k] gets the chunks' acc[k] added in chunk
// order.
template <class Body>
void RowSums(const RowPlan *plan, int n, int width, Body body, double *sums) {
  const int count = RowChunks(plan, n);
  Scratch part(static_cast<size_t>(count > 0 ? count : 1) * width);
  double *out = part.data();
  ForEachChunk(plan, n, [&](int c, int b, int e) {
    body(b, e, out + static_cast<std::ptrdiff_t>(c) * width);
  });
  for (int k = 0; k < width; k++) {
    double s = 0.0;
    for (int c = 0; c < count; c++) s += out[static_cast<std::ptrdiff_t>(c) * width + k];
    sums[k] = s;
  }
}

// The sum of body(begin, end) over the chunks, added in chunk order.
template <class Body>
double RowSum(const RowPlan *plan, int n, Body body) {
  double s = 0.0;
  RowSums(plan, n, 1, [&](int b, int e, double *acc) { acc[0] = body(b, e); }, &s);
  return s;
}

// sum_j x_j y_j over 0 .. n-1.
inline double RowDot(const RowPlan *plan, int n, const double *x, const double *y) {
  return RowSum(plan, n, [=](int b, int e) {
    double s = 0.0;
    for (int j = b; j < e; j++) s += x[j] * y[j];
    return s;
  });
}

// to = from, n entries; nothing to do when they are the same vector.
inline void RowCopy(const RowPlan *plan, int n, const double *from, double *to) {
  if (from == to) return;
  RowPass(plan, n, [=](int b, int e) {
    std::memcpy(to + b, from + b, static_cast<size_t>(e - b) * sizeof(double));
  });
}

#endif
