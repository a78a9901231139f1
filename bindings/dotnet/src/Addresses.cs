namespace Tirzel
{
    internal static class Addresses
    {
        // Dotted IPv4 text: four numbers of 0 to 255 (what the native side
        // takes as a local address; anything else is a name to resolve).
        public static bool IsDotted(string text)
        {
            string[] parts = text.Split('.');
            if (parts.Length != 4) return false;
            foreach (string part in parts)
            {
                int value;
                if (part.Length == 0 || part.Length > 3 || !int.TryParse(part, System.Globalization.NumberStyles.None,
                                                                          System.Globalization.CultureInfo.InvariantCulture,
                                                                          out value) || value > 255)
                    return false;
            }
            return true;
        }
    }
}
