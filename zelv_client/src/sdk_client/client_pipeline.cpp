// Stages and worker pools of a started client.
#include "client_pipeline.h"

#include <unistd.h>

#include "zelv_utils/log.h"

// Runs a client's packet flow as a chain of three single-worker pools: one long read job produces
// packets, add_deliver_job queues them for the deliver stage, and add_deliver2_job queues them for
// the deliver2 stage. The constructor builds stages and pools, and start() launches the pools from
// the last consumer back to the reader. stop() goes the other way, so a producer that still runs
// has a running consumer behind it. started_ ties the two together: a second start fails its
// check, and stop() on an idle pipeline returns at once.
ZELV_LOG_FILE_NAME("client_pipeline");

namespace zelvar {

namespace {
constexpr int32_t kOneWorker = 1;
constexpr int32_t kNeverDrop = 0;
constexpr bool kChecks = true;
}  // namespace

// A replay with rates 0 and 0.0 gives true, while play_rate_x = 1.0 gives false. The exact
// comparison with 0.0 makes even a tiny rate count as a paced replay.
bool ClientPipeline::deliver_never_drops(bool has_command_channel, int32_t play_rate_mbps, double play_rate_x) {
  return !has_command_channel && play_rate_mbps == 0 && play_rate_x == 0.0;
}

int32_t ClientPipeline::default_read_priority() { return getuid() == 0 ? 1 : 0; }

ClientPipeline::ClientPipeline(ClientServices* client, StageClientRead* read_stage, const PipelineOptions& options)
    : client_(client), read_stage_(read_stage) {
  ZELV_CHECK(client_ != nullptr && read_stage_ != nullptr, "%s", "invalid client or read stage");
  deliver2_ = std::make_unique<StageClientDeliver2>(client_);
  deliver_ = std::make_unique<StageClientDeliver>(client_);

  const bool has_cpuset = options.cpuset != nullptr && options.cpuset_size > 0;
  // With cpuset_read_only the delivering pools get size 0 and a null set, while the read pool
  // below still gets the full set. Size and pointer are reduced together so that they never
  // disagree.
  const size_t stage_cpuset_size = has_cpuset && !options.cpuset_read_only ? options.cpuset_size : 0;
  const cpu_set_t* stage_cpuset = stage_cpuset_size > 0 ? options.cpuset : nullptr;

  deliver2_pool_ = std::make_unique<ConsumerProducer>("deliver2", 0, kOneWorker, &StageClientDeliver2::process_job,
                                                      deliver2_.get(), kDeliver2QueueSize, kNeverDrop,
                                                      kHighQueueSize, stage_cpuset_size, stage_cpuset, kChecks);
  deliver_pool_ = std::make_unique<ConsumerProducer>(
      "deliver", 0, kOneWorker, &StageClientDeliver::process_job, deliver_.get(), kDeliverQueueSize,
      options.deliver_never_drops ? kNeverDrop : kDeliverDropThreshold, kHighQueueSize, stage_cpuset_size,
      stage_cpuset, kChecks);
  read_pool_ = std::make_unique<ConsumerProducer>(
      "read", options.read_priority, kOneWorker, &StageClientRead::read_job, read_stage_, kReadQueueSize,
      kReadQueueSize, 0, has_cpuset ? options.cpuset_size : 0, has_cpuset ? options.cpuset : nullptr, kChecks);
}

ClientPipeline::~ClientPipeline() {
  if (started_) stop();
  // The pools hold raw pointers to the stages, so they must be gone before the stages are deleted.
  read_pool_.reset();
  deliver2_pool_.reset();
  deliver_pool_.reset();
  deliver_.reset();
  deliver2_.reset();
}

void ClientPipeline::start(const std::function<void()>& after_deliver2_started) {
  ZELV_CHECK(!started_, "%s pipeline started twice", client_->get_name());
  started_ = true;
  deliver2_pool_->start();
  if (after_deliver2_started) after_deliver2_started();
  deliver_pool_->start();
  read_pool_->start();
  // The read stage itself is the job's data, and this one job occupies the pool's single worker
  // until reading ends.
  read_pool_->add_job(read_stage_, false, nullptr, true);
}

void ClientPipeline::stop() {
  if (!started_) return;
  // The read loop must end first, because the read worker stays inside it and could not finish its
  // job otherwise.
  read_stage_->stop();
  ZLOG_INFO("%s shutdown read", client_->get_name());
  read_pool_->shutdown();
  ZLOG_INFO("%s shutdown deliver", client_->get_name());
  deliver_pool_->shutdown();
  ZLOG_INFO("%s shutdown deliver", client_->get_name());
  deliver2_pool_->shutdown();
  ZLOG_INFO("%s final cleanup", client_->get_name());
  // The state is reset after the three pools are shut down, when no worker uses the stage any
  // more.
  read_stage_->reset_state();
  started_ = false;
}

void ClientPipeline::add_deliver_job(ZelvCommonHeader* packet) { deliver_pool_->add_job(packet, false, nullptr, false); }

void ClientPipeline::add_deliver2_job(ZelvCommonHeader* packet) {
  deliver2_pool_->add_job(packet, false, nullptr, false);
}

ConsumerProducer* ClientPipeline::pool(WorkerPoolId pool) {
  switch (pool) {
    case WorkerPoolId::kRead:
      return read_pool_.get();
    case WorkerPoolId::kDeliver:
      return deliver_pool_.get();
    case WorkerPoolId::kDeliver2:
      return deliver2_pool_.get();
  }
  // Reached just for a value outside the enumeration; print_worker_pool_stats relies on the null
  // to print nothing.
  return nullptr;
}

void ClientPipeline::print_worker_pool_stats(WorkerPoolId id) {
  ConsumerProducer* p = pool(id);
  if (p != nullptr) p->print_stats();
}

void ClientPipeline::print_stats() {
  read_pool_->print_stats();
  deliver_pool_->print_stats();
  read_stage_->print_stats();
  deliver_->print_stats();
  deliver2_->print_stats();
}

}  // namespace zelvar
