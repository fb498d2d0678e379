/*
 * Converts packets on several worker threads while keeping the order in which they were submitted.
 * Submit copies a packet into a numbered job; a worker converts it into a buffer from the
 * DataWrapper's pool, and Finish passes the results to the sink strictly by number. One mutex
 * guards the counters, the finished jobs and the free jobs, but is not held during conversion or
 * the sink call. The DataWrapper is kept by reference and must outlive this object.
 */
#include "oriel/packet_conversion.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "fe_check/check.h"
#include "zelvar/consumer_producer.h"
#include "zelvar/zelv_log.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("packet_conversion.cpp")

namespace oriel {
namespace {

constexpr std::int32_t kNormalPriority = 0;
constexpr std::int32_t kNeverDrop = 0;
constexpr std::int32_t kNoHighPriorityQueue = 0;

}  // namespace

std::int32_t PacketConversion::DefaultWorkers() {
  const auto cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 worker here; 6
  // cores give 3, and 16 give 4.
  return std::clamp(cores / 2, 1, 4);
}

PacketConversion::PacketConversion(DataWrapper& buffers, Sink sink, std::int32_t workers)
    : buffers_(buffers), sink_(std::move(sink)) {
  FE_CHECK(sink_ && workers > 0, "PacketConversion needs a sink and a worker");
  workers_ = std::make_unique<zelvar::ConsumerProducer>("convert", kNormalPriority, workers, &PacketConversion::RunJob,
                                                        this, kMaxQueued, kNeverDrop, kNoHighPriorityQueue, 0,
                                                        nullptr, true);
  workers_->start();
}

PacketConversion::~PacketConversion() {
  // Waits until each submitted job has been handed on before the workers stop, so a sink that
  // blocks also holds up the destructor.
  Drain();
  workers_->shutdown();
}

std::unique_ptr<PacketConversion::Job> PacketConversion::TakeJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<Job> job;
  if (free_jobs_.empty()) {
    job = std::make_unique<Job>();
  } else {
    job = std::move(free_jobs_.back());
    free_jobs_.pop_back();
  }
  job->sequence = submitted_++;
  return job;
}

void PacketConversion::Submit(const zelvar::ZelvDataPacket* packet, std::uint64_t scan) {
  std::unique_ptr<Job> job = TakeJob();
  job->scan = scan;
  const std::size_t size = packet->common.size;  // checked by the caller
  job->input.resize(size);
  // The conversion runs later on a worker, so the job needs its own copy of the packet.
  std::memcpy(job->input.data(), packet, size);
  // Never-drop mode: the add waits while the queue is full.
  workers_->add_job(job.release(), false, nullptr, false);
}

std::int32_t PacketConversion::RunJob(void* job, void* self, bool process) {
  auto* conversion = static_cast<PacketConversion*>(self);
  std::unique_ptr<Job> owned(static_cast<Job*>(job));
  owned->converted = false;
  // A job that is not to be processed still goes through Finish, because a gap in the numbers
  // would stop all later jobs.
  if (process) conversion->Convert(*owned);
  conversion->Finish(std::move(owned));
  return 0;
}

void PacketConversion::Convert(Job& job) {
  const auto* packet = reinterpret_cast<const zelvar::ZelvDataPacket*>(job.input.data());
  std::size_t capacity = 0;
  PacketBuffer converted = buffers_.TakeBuffer(zelvar::ZelvDataPacketUtils::xyz_pointcloud_size(packet), &capacity);
  if (!converted) {
    ZLOG_ERROR("no memory for a converted packet");
    return;
  }
  // No ring-id converter: the ring ids stay unwritten and the publisher gives every point ring 0. The packet was
  // checked on the delivery thread and copied since.
  if (!zelvar::ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(packet, converted.get(), capacity, nullptr)) {
    buffers_.GiveBuffer(std::move(converted), capacity);
    return;  // the conversion logged why
  }
  // The conversion checked the finished packet against its buffer, so its own size is the readable length.
  const std::size_t length = converted->common.size;
  job.output = ConvertedPacket{std::move(converted), length, false, capacity, job.scan};
  job.converted = true;
}

// If job 2 finishes first, it is parked. The worker that brings job 0 hands it on, and should job
// 1 arrive during that sink call, the same worker continues with 1 and 2. handing_on_ thus keeps
// sink calls one at a time although the lock is released around them.
void PacketConversion::Finish(std::unique_ptr<Job> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t sequence = job->sequence;
  finished_.emplace(sequence, std::move(job));
  if (handing_on_) return;  // that worker hands this one on too when its turn comes
  handing_on_ = true;
  for (auto next = finished_.find(handed_on_); next != finished_.end(); next = finished_.find(handed_on_)) {
    std::unique_ptr<Job> due = std::move(next->second);
    finished_.erase(next);
    lock.unlock();
    if (due->converted) {
      sink_(std::move(due->output));
    }
    due->output = ConvertedPacket{};
    lock.lock();
    // A failed job skips the sink but still advances handed_on_ below; otherwise Drain would wait
    // forever.
    if (!due->converted) ++failed_;
    free_jobs_.push_back(std::move(due));
    ++handed_on_;
  }
  handing_on_ = false;
  drained_.notify_all();
}

void PacketConversion::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  drained_.wait(lock, [this] { return handed_on_ == submitted_; });
}

std::uint64_t PacketConversion::FailedConversions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

}  // namespace oriel
