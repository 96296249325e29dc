'use strict';
// The prebuilt module of this platform and architecture, from prebuilds/<platform>-<arch>/.
// There is no source to fall back to: a platform without a prebuild fails here.
module.exports = require('node-gyp-build')(__dirname);
