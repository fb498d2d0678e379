// The part of a client that exists between start and stop: the two delivering stages and the "deliver2",
// "deliver" and "read" worker pools that run the three stages, with their queue sizes and back-pressure:
//   "deliver2": 1 worker, priority 0, queue 200, never drops (a full queue makes the deliver worker wait);
//   "deliver":  1 worker, priority 0, queue 400, drops above 400 queued packets, except for a replay that runs
//               as fast as possible (no command channel, both play rates 0): it never drops, the reader waits;
//   "read":     1 worker, priority 1 as root (else 0), queue 2, one job per start (the whole read loop).
//
// Thread contract: construction, start, stop and destruction on the application's thread (the client's start and
// stop); the queueing and statistics operations from any thread between start and stop.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "client_services.h"
#include "stage_client_deliver.h"
#include "stage_client_read.h"
#include "zelvar/consumer_producer.h"

namespace zelvar {

struct PipelineOptions {
  bool deliver_never_drops = false;  // see ClientPipeline::deliver_never_drops
  int32_t read_priority = 0;         // ClientPipeline::default_read_priority()
  size_t cpuset_size = 0;            // affinity of the workers (none with 0 or a null set)
  const cpu_set_t* cpuset = nullptr;
  bool cpuset_read_only = false;  // bind only the "read" worker
};

class ClientPipeline {
 public:
  static constexpr int32_t kDeliver2QueueSize = 200;
  static constexpr int32_t kDeliverQueueSize = 400;
  static constexpr int32_t kDeliverDropThreshold = 400;
  static constexpr int32_t kReadQueueSize = 2;
  static constexpr int32_t kHighQueueSize = 100;

  // True for a replay that runs as fast as possible: no command channel and both play rates 0.
  static bool deliver_never_drops(bool has_command_channel, int32_t play_rate_mbps, double play_rate_x);
  // 1 when the process runs as root, else 0.
  static int32_t default_read_priority();

  // Creates the deliver2 stage, then the deliver stage (which registers its configuration with the client), then
  // the three pools. read_stage must outlive the pipeline.
  ClientPipeline(ClientServices* client, StageClientRead* read_stage, const PipelineOptions& options);
  ClientPipeline(const ClientPipeline&) = delete;
  ClientPipeline& operator=(const ClientPipeline&) = delete;
  // Deletes the pools (stopped or never started), then the deliver and deliver2 stages.
  ~ClientPipeline();

  // Starts "deliver2", runs after_deliver2_started (the client marks its last stage up there), starts "deliver"
  // and "read", and queues the one read job.
  void start(const std::function<void()>& after_deliver2_started = {});
  // Stops the read stage (waits for the read loop), shuts "read", "deliver" and "deliver2" down in that order
  // (queued packets are finished or dropped), and resets the read stage to STATE_INIT.
  void stop();

  void add_deliver_job(ZelvCommonHeader* packet);
  void add_deliver2_job(ZelvCommonHeader* packet);
  void print_worker_pool_stats(WorkerPoolId pool);
  // Pool lines of "read" and "deliver", then the read, deliver and deliver2 stage lines.
  void print_stats();

  StageClientDeliver* deliver_stage() { return deliver_.get(); }
  StageClientDeliver2* deliver2_stage() { return deliver2_.get(); }
  ConsumerProducer* pool(WorkerPoolId pool);

 private:
  ClientServices* const client_;
  StageClientRead* const read_stage_;
  bool started_ = false;
  std::unique_ptr<StageClientDeliver2> deliver2_;
  std::unique_ptr<StageClientDeliver> deliver_;
  std::unique_ptr<ConsumerProducer> deliver2_pool_;
  std::unique_ptr<ConsumerProducer> deliver_pool_;
  std::unique_ptr<ConsumerProducer> read_pool_;
};

}  // namespace zelvar
