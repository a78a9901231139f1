function cap = readCapture(file, varargin)
  %READCAPTURE A capture of tirzel-inspect record as arrays on the frame clock.
  %   cap = tirzel.readCapture(file) reads every frame of the capture's first
  %   part; tirzel.readCapture(file, 'Segment', n, 'Rate', hz) picks another
  %   part (where the numbering went back or jumped ahead) or gives the rate
  %   instead of fitting it.  Fields:
  %     frameNumbers  Tx1, one row per frame number from the first to the last
  %     time          Tx1, (number - first) / rate
  %     rate          frames per second (given, or fitted to the arrival times)
  %     arrivalTime   Tx1, seconds since the first frame arrived; NaN where lost
  %     lost          Tx1 logical, true where the frame never arrived
  %     bodyIds       1xB, bodyNames 1xB cell (from the model definitions)
  %     bodyPoses     Tx7xB (x y z qx qy qz qw); NaN where lost or untracked
  %     markerNames   1xM cell, markers Tx3xM; NaN where lost or untracked
  %     segments      the number of parts the capture has
  %   Names and columns are the same as tirzel-inspect export's CSV.
  segment = 1;
  rate = 0;
  if mod(numel(varargin), 2) ~= 0
    error('tirzel:usage', 'options come as name, value pairs');
  end
  for k = 1:2:numel(varargin)
    switch lower(varargin{k})
      case 'segment', segment = varargin{k + 1};
      case 'rate', rate = varargin{k + 1};
      otherwise, error('tirzel:usage', 'no option "%s": use Segment or Rate', varargin{k});
    end
  end
  cap = tirzel_mex('readCapture', file, segment, rate);
end
