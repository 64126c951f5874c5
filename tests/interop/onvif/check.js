// An ONVIF recorder's first steps against a camera, with the onvif package:
// find it by WS-Discovery, connect with its login, read its identity, profiles
// and stream address, and move its PTZ head. One line per step on stdout:
//   discovered <device service address>
//   device <manufacturer> <model>
//   profiles <token>,<token>
//   stream <rtsp address of the first profile>
//   ptz before <x> <y> <zoom>
//   ptz after <x> <y> <zoom>
// Usage: node check.js UID USER PASSWORD
'use strict';
const onvif = require('onvif');

const [uid, user, password] = process.argv.slice(2);

function fail(what, err) {
  console.log('error ' + what + ': ' + (err && err.message ? err.message : err));
  process.exit(1);
}

function call(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

onvif.Discovery.on('error', () => {});
onvif.Discovery.probe({ timeout: 3000, resolve: false }, async (err, matches) => {
  if (err) fail('discovery', err);
  const addresses = [];
  for (const match of matches || []) {
    const xaddrs = match.probeMatches.probeMatch.XAddrs;
    addresses.push(...String(xaddrs).split(' '));
  }
  const service = addresses.find((a) => a.includes('/onvif/' + uid + '/'));
  if (!service) fail('discovery', 'no camera ' + uid + ' among ' + JSON.stringify(addresses));
  console.log('discovered ' + service);
  const url = new URL(service);
  const cam = new onvif.Cam({
    hostname: url.hostname, port: Number(url.port), path: url.pathname, username: user, password: password,
    autoconnect: false, timeout: 5000,
  });
  try {
    await call(cam, 'connect');
    const info = await call(cam, 'getDeviceInformation');
    console.log('device ' + info.manufacturer + ' ' + info.model);
    const profiles = await call(cam, 'getProfiles');
    console.log('profiles ' + profiles.map((p) => p.$.token).join(','));
    const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: profiles[0].$.token });
    console.log('stream ' + stream.uri);
    const before = await call(cam, 'getStatus', {});
    console.log('ptz before ' + before.position.x + ' ' + before.position.y + ' ' + before.position.zoom);
    await call(cam, 'continuousMove', { x: 1, y: 0, zoom: 0 });
    await new Promise((r) => setTimeout(r, 1000));
    await call(cam, 'stop', {});
    const after = await call(cam, 'getStatus', {});
    console.log('ptz after ' + after.position.x + ' ' + after.position.y + ' ' + after.position.zoom);
  } catch (e) {
    fail('onvif', e);
  }
  process.exit(0);
});
