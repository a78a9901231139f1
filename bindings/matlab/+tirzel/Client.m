classdef Client < handle
  %CLIENT A client of a TirzelLib server: frames, model definitions, requests.
  %   c = tirzel.Client(local, server) opens a client on the local address
  %   (default '127.0.0.1') for the server at `server` (default: local).
  %   Frames are polled: nextFrame waits for a frame newer than the last one
  %   returned, latestFrame returns the newest at once.  The client keeps
  %   only the newest frame, so a slow loop skips frames (skippedFrames
  %   counts them) instead of falling behind.  close, delete or clear
  %   end it; so does clearing the MEX file or leaving MATLAB or Octave.
  %
  %   Errors have identifiers: tirzel:open (with the reason, e.g. "UDP port
  %   1510 on 127.0.0.1 is taken: another server runs there"),
  %   tirzel:models, tirzel:request, tirzel:closed, tirzel:usage.

  properties (SetAccess = private)
    Local   % the local address the client listens on
    Server  % the server's address or name
  end
  properties (Access = private)
    Handle = 0
  end

  methods
    function obj = Client(local, server)
      if nargin < 1, local = '127.0.0.1'; end
      if nargin < 2, server = local; end
      obj.Handle = tirzel_mex('open', local, server);
      obj.Local = local;
      obj.Server = server;
    end

    function f = nextFrame(obj, timeout)
      %NEXTFRAME Waits up to timeout seconds (default Inf) for a newer frame.
      %   f is [] when none came in time, else a struct with number,
      %   receivedAt (seconds on the monotonic clock), bodies (id, name,
      %   position 1x3, orientation 1x4 as x y z w, tracked), markerSets
      %   (name, markers Nx3) and otherMarkers Nx3.
      if nargin < 2, timeout = Inf; end
      if ~(isnumeric(timeout) && isscalar(timeout) && timeout >= 0)
        error('tirzel:usage', 'the timeout is 0 or more seconds (Inf: no limit)');
      end
      % Short slices: Ctrl-C is seen between two calls of the MEX file.
      started = tic;
      f = tirzel_mex('next', obj.Handle, min(timeout, 0.1));
      while isempty(f) && toc(started) < timeout
        f = tirzel_mex('next', obj.Handle, min(timeout - toc(started), 0.1));
      end
    end

    function f = latestFrame(obj)
      %LATESTFRAME The newest frame at once, as nextFrame; [] before the first.
      f = tirzel_mex('latest', obj.Handle);
    end

    function m = models(obj)
      %MODELS The server's model definitions: name, markerNames, valueNames, values.
      m = tirzel_mex('models', obj.Handle);
    end

    function r = request(obj, text)
      %REQUEST Sends a text command; r is the reply's bytes as a uint8 row.
      %   typecast(r, 'single') reads a 4-byte float answer, typecast(r, 'int32') an integer.
      r = tirzel_mex('request', obj.Handle, text);
    end

    function n = skippedFrames(obj)
      %SKIPPEDFRAMES Frames replaced by a newer one before a poll took them.
      n = tirzel_mex('skipped', obj.Handle);
    end

    function close(obj)
      %CLOSE Ends the client; calling it again does nothing.
      if obj.Handle ~= 0
        tirzel_mex('close', obj.Handle);
        obj.Handle = 0;
      end
    end

    function delete(obj)
      obj.close();
    end
  end
end
