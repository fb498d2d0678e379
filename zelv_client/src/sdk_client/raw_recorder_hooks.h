// What the client needs of the raw-data recorder: a receiver of the LiDAR's raw-data datagrams on one UDP port
// that saves the recordings under a directory, run on the client's named thread "raw_recorder".
//
// The client creates a receiver through the installed factory when "save_raw_data" names a port, runs
// RawDataReceiver::run on its thread until that thread is shut down, replaces the save path through
// set_save_path, and deletes the receiver after the thread has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelvar {

class ClientServices;
class ZelvThread;

class RawDataReceiver {
 public:
  virtual ~RawDataReceiver() = default;
  // The UDP port it receives on.
  virtual uint16_t port() const = 0;
  // Directory of recordings started from now on. Called from the application's thread while run() may be going.
  virtual void set_save_path(const std::string& path) = 0;
  // Body of the "raw_recorder" thread: receives and saves until thread->has_shutdown(), which it tests at least
  // every 0.5 s; finishes the open recordings before it returns.
  virtual void run(ZelvThread* thread) = 0;
};

// Creates a receiver for (client, port, save path); null when none can be made.
using RawReceiverFactory =
    std::function<std::unique_ptr<RawDataReceiver>(ClientServices* client, uint16_t port, std::string save_path)>;

// The factory clients use (the raw-data recorder's; tests install fakes). Any thread.
RawReceiverFactory raw_receiver_factory();
// Replaces it (an empty factory restores the default); returns the previous one.
RawReceiverFactory set_raw_receiver_factory(RawReceiverFactory factory);

// The recorder's own factory (defined by the raw-data recorder).
std::unique_ptr<RawDataReceiver> create_raw_receiver(ClientServices* client, uint16_t port, std::string save_path);

}  // namespace zelvar
