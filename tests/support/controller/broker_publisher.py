"""The test controller's publisher of relayed pushes: one kept TLS connection to the broker, as a
controller keeps it, so that a push reaches its receiver within a broker round trip rather than
after a new connection for each message.

A message that cannot be published (the broker is down or does not acknowledge it in time) is
lost, as it is for a controller whose broker is away: the publisher reports it and connects
afresh for the next message; it never holds messages back to send them later."""

import threading

import paho.mqtt.client as mqtt

# A broker that accepted the connection but answers nothing (stopped, say) fails the message
# after this many seconds.
TIMEOUT_SECONDS = 15


class PublishError(Exception):
    pass


class BrokerPublisher:
    def __init__(self, relay):
        self._relay = dict(relay)
        self._client = None
        self._connected = threading.Event()

    def matches(self, relay):
        return self._relay == dict(relay)

    def publish(self, topic, payload):
        """Publishes one message at QoS 1 and waits for the broker's acknowledgement."""
        client = self._connection()
        try:
            info = client.publish(topic, payload, qos=1)
            if info.rc != mqtt.MQTT_ERR_SUCCESS:
                raise PublishError(mqtt.error_string(info.rc))
            info.wait_for_publish(timeout=TIMEOUT_SECONDS)
            if not info.is_published():
                raise PublishError("no acknowledgement within %d s" % TIMEOUT_SECONDS)
        except (PublishError, OSError, RuntimeError, ValueError) as e:
            self.close()
            raise PublishError(str(e)) from e

    def close(self):
        client, self._client = self._client, None
        if client is not None:
            client.disconnect()
            client.loop_stop()

    def _connection(self):
        if self._client is not None and self._connected.is_set():
            return self._client
        # Lost since the last message: start afresh rather than let the client's own reconnects
        # deliver messages late.
        self.close()
        self._connected.clear()
        client = mqtt.Client(protocol=mqtt.MQTTv311, clean_session=True)
        client.tls_set(ca_certs=self._relay["cafile"], certfile=self._relay["cert"],
                       keyfile=self._relay["key"])

        def on_connect(_client, _userdata, _flags, rc):
            if rc == 0:
                self._connected.set()

        def on_disconnect(_client, _userdata, _rc):
            self._connected.clear()

        client.on_connect = on_connect
        client.on_disconnect = on_disconnect
        try:
            # The keep-alive also bounds the TLS handshake.
            client.connect(self._relay["host"], int(self._relay["port"]),
                           keepalive=TIMEOUT_SECONDS)
        except (OSError, ValueError) as e:
            raise PublishError("cannot connect to the broker: " + str(e)) from e
        self._client = client
        client.loop_start()
        if not self._connected.wait(TIMEOUT_SECONDS):
            self.close()
            raise PublishError("the broker did not accept the connection")
        return client
