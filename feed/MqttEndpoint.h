#pragma once
// Where a broker is and how we log in to it, shared by the station's feed and the collector:
// the URL, the credentials file (never the command line) and the CA for TLS.
#include <string>

struct mosquitto;

struct MqttEndpoint {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string user, password;
    std::string caFile;

    // From --mqtt URL, --mqtt-auth FILE and --mqtt-ca FILE; false with the reason.
    bool Take(const std::string& url, const std::string& authFile, const std::string& caFile, std::string& error);
    // Credentials and TLS on a client about to connect.
    void Apply(mosquitto* client) const;
    std::string Where() const { return host + ":" + std::to_string(port); }
};

// Why a broker refused a connection (its CONNACK code), in the operator's words.
std::string RefusedWhy(int code, bool withCredentials);
// The library set up once per process.
void MqttLibrary();
