// ClientServices for tests and benchmarks that need only part of a client: the replay, recorder, fault-check
// and ring-id services answer as a client without any of them would. Subclasses supply the rest.
#pragma once

#include "client_services.h"

namespace zelvar {

class ClientServicesStub : public ClientServices {
 public:
  void count_message_callback() override {}
  bool get_recorder_callback(int32_t, ZelvRecorderCallback*, void**) override { return false; }
  void cancel_recorder_callback(int32_t, ZelvRecorderCallback) override {}
  void set_play_rate(int32_t) override {}
  LidarClientCommunication* command_channel() override { return nullptr; }
  int get_mode_status(int*, int*, int*, size_t*) override { return -1; }
  bool force_xyz_pointcloud() const override { return false; }
  void reapply_stored_settings() override {}
  bool has_galvo_mirror_checker() override { return false; }
  int check_galvo_mirror(const ZelvDataPacket*, GalvoCheckResult*) override { return 0; }
  int feed_max_distance(const ZelvDataPacket*) override { return -1; }
  int process_max_distance_message(const char*, MaxDistanceResult*) override { return -1; }
  void update_ring_id() override {}
  RingIdConverterInterface* get_ring_id_converter() override { return nullptr; }
};

}  // namespace zelvar
