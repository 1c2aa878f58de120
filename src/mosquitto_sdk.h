#pragma once

// Adapter of the MQTT client library. Stand-in until the client library adapter lands.
class IMosquittoSDK {
  public:
    virtual ~IMosquittoSDK() = default;
};

class MosquittoSDK : public IMosquittoSDK {};
